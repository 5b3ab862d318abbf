/*
 * Decides which operations start and when. Adding, finishing, a new width and a change of
 * readiness all lead to schedule(), which picks the startable entries under the lock and hands
 * them to a dispatch queue after releasing it. An entry stays in the list from add() until
 * finished() erases it, and running_ counts those marked as started. The public operation_queue
 * only forwards to the shared state, which its operations also hold while they are queued.
 */
#include "platform/operation/operation_queue.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "platform/dispatch/queue.h"
#include "platform/operation/operation_queue_impl.h"

namespace platform {

namespace detail {

int operation_queue_impl::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

// A larger width starts waiting operations at once. A smaller one stops nothing that runs; no new
// start happens until running_ has dropped below it.
void operation_queue_impl::set_width(int width) {
    {
        std::lock_guard lock(mutex_);
        width_ = width;
    }
    schedule();
}

void operation_queue_impl::add(const std::vector<std::shared_ptr<operation>>& ops) {
    {
        std::lock_guard lock(mutex_);
        // The whole batch is checked before anything is changed, so a throw leaves none of it
        // queued.
        for (const auto& op : ops) {
            std::lock_guard op_lock(op->mutex_);
            if (op->queue_ || op->finished_) {
                throw std::logic_error("operation already queued or finished: " + name_);
            }
        }
        for (const auto& op : ops) {
            std::lock_guard op_lock(op->mutex_);
            op->queue_ = shared_from_this();
        }
        for (const auto& op : ops) {
            // Behind every operation of its priority or higher, ahead of the
            // lower ones: the list stays in start order.
            const auto priority = op->get_queue_priority();
            // Walks back from the end past lower priorities only. With high, normal and low in the
            // list, a new normal one stops behind the old normal and lands before low.
            auto at = entries_.end();
            while (at != entries_.begin() && std::prev(at)->op->get_queue_priority() < priority)
                --at;
            entries_.insert(at, {op});
        }
    }
    // Has to wait until the lock is released, because schedule() takes the same non-recursive
    // mutex.
    schedule();
}

std::vector<std::shared_ptr<operation>> operation_queue_impl::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<operation>> ops;
    ops.reserve(entries_.size());
    for (const auto& e : entries_) ops.push_back(e.op);
    return ops;
}

void operation_queue_impl::wait_until_empty() const {
    std::unique_lock lock(mutex_);
    empty_cv_.wait(lock, [this] { return entries_.empty(); });
}

void operation_queue_impl::schedule() {
    std::vector<std::shared_ptr<operation>> to_start;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
            // The width is tested again for each entry, since running_ grows inside the loop: with
            // width 2 and one running, a single further operation is picked.
            if (width_ != operation_queue::unlimited && running_ >= width_) break;
            if (!e.started && e.op->is_ready()) {
                // Marked under the lock, so a schedule() on another thread cannot start the same
                // operation again.
                e.started = true;
                ++running_;
                to_start.push_back(e.op);
            }
        }
    }
    // start() runs later and without the queue's lock, so an operation may finish inside it and
    // come back through finished().
    auto where = on_main_ ? main_queue() : global_queue();
    for (auto& op : to_start) {
        where.async([op = std::move(op)] { op->start(); });
    }
}

void operation_queue_impl::finished(const operation* op) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [op](const entry& e) { return e.op.get() == op; });
        if (it == entries_.end()) return;
        // Finishing before its start (possible for an operation that ends
        // itself from outside) frees no slot.
        if (it->started) --running_;
        entries_.erase(it);
        if (entries_.empty()) empty_cv_.notify_all();
    }
    // The freed slot may let a waiting operation start.
    schedule();
}

}  // namespace detail

operation_queue::operation_queue(std::string name, int max_concurrent, start_context where)
    : impl_(std::make_shared<detail::operation_queue_impl>(std::move(name), max_concurrent,
                                                           where == start_context::main)) {}

const std::string& operation_queue::name() const {
    return impl_->name();
}

int operation_queue::max_concurrent() const {
    return impl_->width();
}

void operation_queue::set_max_concurrent(int width) {
    impl_->set_width(width);
}

void operation_queue::add_operation(std::shared_ptr<operation> op) {
    impl_->add({std::move(op)});
}

void operation_queue::add_operations(const std::vector<std::shared_ptr<operation>>& ops,
                                     bool wait) {
    impl_->add(ops);
    if (wait) {
        for (const auto& op : ops) op->wait_until_finished();
    }
}

std::vector<std::shared_ptr<operation>> operation_queue::operations() const {
    return impl_->operations();
}

std::size_t operation_queue::operation_count() const {
    return impl_->operations().size();
}

void operation_queue::cancel_all_operations() {
    // Iterates over a copy, because cancel() can lead back into schedule() and operations may
    // leave the list meanwhile.
    for (const auto& op : impl_->operations()) op->cancel();
}

void operation_queue::wait_until_all_operations_finished() const {
    impl_->wait_until_empty();
}

operation_queue& main_operation_queue() {
    static operation_queue queue("main", 1, start_context::main);
    return queue;
}

}  // namespace platform
