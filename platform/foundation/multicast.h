// A list of listeners held weakly, for events that fan out (selection changes,
// refresh start and end, reachability, power). A listener stays registered
// while someone else keeps it alive; one that is gone is skipped and dropped.
//
// invoke() calls each live listener in the order added, on the calling thread
// and outside the list's lock, so a listener may add or remove listeners (the
// change applies from the next invoke). Adding a listener twice keeps one entry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

template <class Listener>
class multicast {
  public:
    void add(const std::shared_ptr<Listener>& listener) {
        std::lock_guard lock(mutex_);
        prune();
        for (const auto& weak : listeners_) {
            if (weak.lock() == listener) return;
        }
        listeners_.push_back(listener);
    }

    void remove(const Listener* listener) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [listener](const std::weak_ptr<Listener>& weak) {
            auto live = weak.lock();
            return !live || live.get() == listener;
        });
    }

    void invoke(const std::function<void(Listener&)>& call) {
        std::vector<std::shared_ptr<Listener>> live;
        {
            std::lock_guard lock(mutex_);
            prune();
            for (const auto& weak : listeners_) {
                if (auto l = weak.lock()) live.push_back(std::move(l));
            }
        }
        for (const auto& l : live) call(*l);
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        prune();
        return listeners_.size();
    }

  private:
    void prune() {
        std::erase_if(listeners_, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Listener>> listeners_;
};

}  // namespace platform
