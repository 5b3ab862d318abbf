// The main context: reads on the main thread through a connection of its own,
// and after each commit (never after a rollback) drops or reloads the objects
// the commit touched, then hands the change set to its observers (the live
// monitors), on the main thread, in commit order.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/entity/context.h"
#include "platform/entity/stack.h"

namespace platform::entity {

class main_context : public std::enable_shared_from_this<main_context> {
  public:
    using observer = std::function<void(const change_set&)>;

    // Create on the main thread; the store must be added.
    static std::shared_ptr<main_context> create(std::shared_ptr<stack> s);
    // The main context of the default stack, made on first use (main thread).
    static std::shared_ptr<main_context> shared();
    ~main_context();

    context& objects() { return *context_; }
    const model& data_model() const { return stack_->data_model(); }
    stack& data_stack() { return *stack_; }

    std::vector<std::shared_ptr<object>> fetch(const fetch_request& r) {
        return context_->fetch(r);
    }
    std::shared_ptr<object> fetch_one(fetch_request r) { return context_->fetch_one(std::move(r)); }
    std::int64_t count(const fetch_request& r) { return context_->count(r); }

    int add_observer(observer o);
    void remove_observer(int id);
    // While observers are told: the object of a deleted row, if it was read.
    std::shared_ptr<object> deleted_object(const entity_info& entity, std::int64_t row_id) const;

  private:
    explicit main_context(std::shared_ptr<stack> s);
    void apply(const change_set& changes);

    std::shared_ptr<stack> stack_;
    std::unique_ptr<connection> connection_;
    std::unique_ptr<context> context_;
    int listener_ = 0;
    std::map<int, observer> observers_;
    std::vector<std::shared_ptr<object>> deleted_;
    int next_observer_ = 1;
};

}  // namespace platform::entity
