// The operation: a unit of work that an operation_queue starts once it is
// ready, and that counts as done only when it reports itself finished.
//
// - Dependencies are kept in the order added (chains look only at the first).
// - A queue starts its ready operations by the priority they had when added,
//   highest first, and in the order added among equal priorities.
// - Ready: cancelled, or every dependency has finished. A cancelled operation
//   is ready at once whatever its dependencies, and its queue still starts it:
//   ending is the operation's own business.
// - Every operation is asynchronous: start() may return before the work ends;
//   the operation holds its queue slot until it reports finished. A subclass
//   reports every change of is_executing()/is_finished() by state_changed().
// - Holds its dependencies strongly; a dependency knows its dependents only
//   weakly, to wake them when it finishes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace detail {
class operation_queue_impl;
}

// Where an operation stands among the ready operations of its queue.
enum class queue_priority : int { very_low = -8, low = -4, normal = 0, high = 4, very_high = 8 };

class operation : public std::enable_shared_from_this<operation> {
  public:
    operation() = default;
    virtual ~operation() = default;
    operation(const operation&) = delete;
    operation& operator=(const operation&) = delete;

    // Add before the operation is queued; adding later does not delay a start
    // that has already happened.
    void add_dependency(const std::shared_ptr<operation>& dependency);
    std::vector<std::shared_ptr<operation>> dependencies() const;

    // Set before the operation is added to its queue; normal unless set.
    void set_queue_priority(queue_priority priority) { priority_.store(priority); }
    queue_priority get_queue_priority() const { return priority_.load(); }

    bool is_ready() const;
    bool is_cancelled() const { return cancelled_.load(); }
    virtual bool is_executing() const = 0;
    virtual bool is_finished() const = 0;

    // Called by the queue on one of its worker threads.
    virtual void start() = 0;
    // Sets the cancel flag; a cancelled operation becomes ready at once.
    virtual void cancel();

    // Blocks the calling thread until the operation has reported finished.
    // Never call it on the main thread for work that hops to the main queue.
    void wait_until_finished() const;

  protected:
    // Sets the cancel flag without telling the queue; the caller reports the
    // change with readiness_changed() when it has done its own cancel work.
    void mark_cancelled() { cancelled_.store(true); }
    void readiness_changed();
    // To be called (outside any lock of the subclass) after every change of
    // what is_executing() or is_finished() answer.
    void state_changed();

  private:
    friend class detail::operation_queue_impl;

    mutable std::mutex mutex_;
    mutable std::condition_variable finished_cv_;
    std::vector<std::shared_ptr<operation>> dependencies_;
    std::vector<std::weak_ptr<operation>> dependents_;
    // The queue the operation is in, from add until it finishes.
    std::shared_ptr<detail::operation_queue_impl> queue_;
    std::atomic<queue_priority> priority_{queue_priority::normal};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace platform
