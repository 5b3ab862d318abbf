/*
 * Links operations to their dependencies and carries changes of readiness and completion to the
 * queues. When an operation ends, state_changed() tells its own queue first and then wakes the
 * dependents, whose queues look again at what may start. The queue is called only after mutex_ is
 * released, because it locks its own mutex first and an operation's second; the opposite order
 * could deadlock.
 */
#include "platform/operation/operation.h"

#include <algorithm>

#include "platform/operation/operation_queue_impl.h"

namespace platform {

void operation::add_dependency(const std::shared_ptr<operation>& dependency) {
    {
        std::lock_guard lock(mutex_);
        dependencies_.push_back(dependency);
    }
    // The two mutexes are taken one after the other, never together, so linking operations from
    // several threads cannot deadlock.
    std::lock_guard lock(dependency->mutex_);
    dependency->dependents_.push_back(weak_from_this());
}

std::vector<std::shared_ptr<operation>> operation::dependencies() const {
    std::lock_guard lock(mutex_);
    return dependencies_;
}

bool operation::is_ready() const {
    if (is_cancelled()) return true;
    std::lock_guard lock(mutex_);
    return std::all_of(dependencies_.begin(), dependencies_.end(),
                       [](const auto& d) { return d->finished_.load(); });
}

void operation::cancel() {
    mark_cancelled();
    readiness_changed();
}

void operation::readiness_changed() {
    std::shared_ptr<detail::operation_queue_impl> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) queue->schedule();
}

void operation::state_changed() {
    if (!is_finished()) return;
    std::shared_ptr<detail::operation_queue_impl> queue;
    std::vector<std::weak_ptr<operation>> dependents;
    {
        std::lock_guard lock(mutex_);
        // Only the first report of the end gets past this line, so the slot is freed once and the
        // dependents are woken once.
        if (finished_.exchange(true)) return;
        // The queue's entry and this pointer keep each other alive; letting go here breaks that
        // cycle.
        queue = std::move(queue_);
        queue_.reset();
        dependents = dependents_;
        finished_cv_.notify_all();
    }
    if (queue) queue->finished(this);
    for (const auto& weak : dependents) {
        if (auto dependent = weak.lock()) dependent->readiness_changed();
    }
}

void operation::wait_until_finished() const {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_.load(); });
}

}  // namespace platform
