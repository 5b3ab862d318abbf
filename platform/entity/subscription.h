// A registration that ends when its handle goes: observers hold one per
// thing they listen to, so dropping the observer (even while it is being
// told of a change) can never leave a dangling callback behind.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform::entity {

class subscription {
  public:
    subscription() = default;
    explicit subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    subscription(subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    subscription& operator=(subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

// Items (callbacks, observers) that may be added and removed while they are
// being called: a removed one is never reached again, not even later in the
// same round, and a round under way when the registry goes reaches no one.
template <class T>
class registry {
  public:
    registry() = default;
    registry(const registry&) = delete;
    registry& operator=(const registry&) = delete;
    ~registry() {
        for (auto& e : *entries_) e->alive = false;
    }

    // The returned handle removes the item; it may outlive the registry.
    subscription add(T item) {
        auto entry = std::make_shared<record>(record{std::move(item), true});
        entries_->push_back(entry);
        std::weak_ptr<std::vector<std::shared_ptr<record>>> list = entries_;
        std::weak_ptr<record> weak = entry;
        return subscription([list, weak] {
            auto e = weak.lock();
            if (!e) return;
            e->alive = false;
            if (auto l = list.lock()) std::erase(*l, e);
        });
    }

    template <class F>
    void for_each(F f) {
        auto round = *entries_;
        for (auto& e : round) {
            if (e->alive) f(e->item);
        }
    }
    bool empty() const { return entries_->empty(); }

  private:
    struct record {
        T item;
        bool alive;
    };
    std::shared_ptr<std::vector<std::shared_ptr<record>>> entries_ =
        std::make_shared<std::vector<std::shared_ptr<record>>>();
};

}  // namespace platform::entity
