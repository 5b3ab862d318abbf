// Dispatch queues: where every piece of background work and every hop to the
// main thread runs.
//
// - serial_queue(label): runs its blocks one at a time, in the order given.
// - concurrent_queue(label) and global_queue(): run blocks side by side.
// - main_queue(): runs blocks on GLib's default main context, in order.
//
// Blocks run on a shared pool of worker threads that grows while every worker
// is busy (a block may wait), so a blocked block never starves the others.
// sync() onto a queue that the calling thread is already running would wait for
// itself: it throws std::logic_error instead. A block that throws from async()
// ends the process, like any uncaught exception.
//
// dispatch_queue is a cheap handle: copies refer to the same queue, and a queue
// lives while a handle or a pending block refers to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"

namespace platform {

namespace detail {
class queue_impl;
}

class dispatch_queue {
  public:
    dispatch_queue() = default;

    const std::string& label() const;
    void async(std::function<void()> work) const;
    // Runs `work` on this queue and returns when it has run; an exception it
    // throws reaches the caller.
    void sync(const std::function<void()>& work) const;
    // Runs `work` on this queue once `delay` has passed on the current clock.
    void after(clock::duration delay, std::function<void()> work) const;
    // Whether the calling thread is running a block of this queue (for the main
    // queue: whether it is the main thread).
    bool is_current() const;

    explicit operator bool() const { return impl_ != nullptr; }
    bool operator==(const dispatch_queue& other) const { return impl_ == other.impl_; }

  private:
    explicit dispatch_queue(std::shared_ptr<detail::queue_impl> impl) : impl_(std::move(impl)) {}
    friend dispatch_queue serial_queue(std::string label);
    friend dispatch_queue concurrent_queue(std::string label);
    friend dispatch_queue global_queue();
    friend dispatch_queue main_queue();

    std::shared_ptr<detail::queue_impl> impl_;
};

dispatch_queue serial_queue(std::string label);
dispatch_queue concurrent_queue(std::string label);
// The process-wide concurrent queue of default priority.
dispatch_queue global_queue();
// Blocks run when GLib's default main context is iterated on the main thread.
dispatch_queue main_queue();

// The process's initial thread, which runs the default main context.
bool is_main_thread();

}  // namespace platform
