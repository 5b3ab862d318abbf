#include "platform/dispatch/timer_service.h"

#include <thread>

namespace platform::detail {

timer_service& timer_service::instance() {
    // Lives as long as the process: its detached thread may still be waiting
    // while static objects are destroyed at exit.
    static timer_service& service = *new timer_service();
    return service;
}

timer_service::timer_service() {
    std::thread([this] { run(); }).detach();
}

void timer_service::schedule(clock::time_point deadline, std::function<void()> fire) {
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(std::make_pair(deadline, next_seq_++), std::move(fire));
    }
    wake_.notify_one();
}

void timer_service::poke() {
    // Taking the lock orders this wake-up after the timer thread's last look
    // at the clock, so an advance is never missed.
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
}

std::size_t timer_service::waiting() {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void timer_service::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto c = current_clock();
        auto first = pending_.begin();
        if (first->first.first <= c->now()) {
            auto fire = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        } else if (c->is_manual()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, first->first.first);
        }
    }
}

}  // namespace platform::detail
