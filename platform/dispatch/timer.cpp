/*
 * Runs a repeating timer as a chain of single deadlines: each firing on the timer thread plans the
 * next one, then posts the handler to the queue. Start and pause bump a generation number that
 * every firing carries, so whatever is left from an earlier run drops out when it compares
 * numbers. One mutex guards the flags, the generation and the list of threads inside the handler,
 * and the destructor waits on that list.
 */
#include "platform/dispatch/timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/timer_service.h"

namespace platform {

struct repeating_timer::state : std::enable_shared_from_this<state> {
    clock::duration interval;
    dispatch_queue queue;
    std::function<void()> handler;

    mutable std::mutex mutex;
    std::condition_variable handler_done;
    bool running = false;
    bool cancelled = false;
    // Bumped by every start and pause, so that firings of an earlier run
    // recognise themselves as stale.
    std::uint64_t generation = 0;
    std::vector<std::thread::id> handler_threads;

    void schedule(clock::time_point deadline, std::uint64_t gen) {
        // The weak pointer keeps a waiting deadline from holding the state alive; once the timer
        // is gone, the lock fails and the chain ends.
        detail::timer_service::instance().schedule(deadline,
                                                   [weak = weak_from_this(), deadline, gen] {
                                                       if (auto self = weak.lock())
                                                           self->fire(deadline, gen);
                                                   });
    }

    // On the timer thread: plan the next firing and post the handler.
    void fire(clock::time_point deadline, std::uint64_t gen) {
        {
            std::lock_guard lock(mutex);
            if (cancelled || !running || gen != generation) return;
        }
        auto now = current_clock()->now();
        auto next = deadline + interval;
        // With an interval of 10 and a deadline of 100, firing at 103 plans 110; firing at 125
        // finds 110 already past and plans 135.
        schedule(next > now ? next : now + interval, gen);
        queue.async([weak = weak_from_this(), gen] {
            if (auto self = weak.lock()) self->call(gen);
        });
    }

    void call(std::uint64_t gen) {
        auto me = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            // Checked again because a pause or the destructor may have come between the post and
            // this run.
            if (cancelled || !running || gen != generation) return;
            handler_threads.push_back(me);
        }
        handler();
        {
            std::lock_guard lock(mutex);
            handler_threads.erase(std::find(handler_threads.begin(), handler_threads.end(), me));
        }
        handler_done.notify_all();
    }
};

repeating_timer::repeating_timer(clock::duration interval, dispatch_queue queue,
                                 std::function<void()> handler)
    : state_(std::make_shared<state>()) {
    state_->interval = interval;
    state_->queue = std::move(queue);
    state_->handler = std::move(handler);
}

repeating_timer::~repeating_timer() {
    auto me = std::this_thread::get_id();
    std::unique_lock lock(state_->mutex);
    // Set under the lock before waiting, so a call not yet in the list returns at its own check.
    state_->cancelled = true;
    // A handler that releases its own timer must not wait for itself.
    state_->handler_done.wait(lock, [&] {
        return std::all_of(state_->handler_threads.begin(), state_->handler_threads.end(),
                           [&](std::thread::id t) { return t == me; });
    });
}

void repeating_timer::start() {
    std::uint64_t gen;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) return;
        state_->running = true;
        gen = ++state_->generation;
    }
    // Called after the mutex is released, so start() never holds it while the service takes its
    // own lock.
    state_->schedule(current_clock()->now() + state_->interval, gen);
}

void repeating_timer::pause() {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->generation;
}

bool repeating_timer::is_running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace platform
