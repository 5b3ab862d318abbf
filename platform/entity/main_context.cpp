#include "platform/entity/main_context.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

std::shared_ptr<main_context> main_context::create(std::shared_ptr<stack> s) {
    auto self = std::shared_ptr<main_context>(new main_context(std::move(s)));
    std::weak_ptr<main_context> weak = self;
    self->listener_ = self->stack_->add_commit_listener([weak](const change_set& changes) {
        platform::main_queue().async([weak, changes] {
            if (auto me = weak.lock()) me->apply(changes);
        });
    });
    return self;
}

std::shared_ptr<main_context> main_context::shared() {
    static std::mutex m;
    static std::weak_ptr<stack> made_for;
    static std::shared_ptr<main_context> instance;
    std::lock_guard lock(m);
    auto s = stack::default_stack();
    if (!s) return nullptr;
    if (!instance || made_for.lock() != s) {
        instance = create(s);
        made_for = s;
    }
    return instance;
}

main_context::main_context(std::shared_ptr<stack> s)
    : stack_(std::move(s)),
      connection_(stack_->open_read_connection()),
      context_(std::make_unique<context>(stack_->data_model(), *connection_,
                                         context::access::read_only)) {}

main_context::~main_context() {
    stack_->remove_commit_listener(listener_);
    context_.reset();
}

int main_context::add_observer(observer o) {
    int id = next_observer_++;
    observers_.emplace(id, std::move(o));
    return id;
}

void main_context::remove_observer(int id) {
    observers_.erase(id);
}

void main_context::apply(const change_set& changes) {
    deleted_ = context_->refresh(changes);
    // A monitor may remove itself (or another) while it is told.
    auto ids = std::vector<int>();
    for (auto& [id, o] : observers_) ids.push_back(id);
    for (int id : ids) {
        auto it = observers_.find(id);
        if (it != observers_.end()) {
            auto o = it->second;
            o(changes);
        }
    }
    deleted_.clear();
}

std::shared_ptr<object> main_context::deleted_object(const entity_info& entity,
                                                     std::int64_t row_id) const {
    for (auto& o : deleted_) {
        if (o->row_id() == row_id && o->entity().table == entity.table) return o;
    }
    return nullptr;
}

}  // namespace platform::entity
