// A queue of operations: starts each operation once it is ready, never more
// than `max_concurrent` at a time, and among the ready ones by their queue
// priority, highest first, then in the order they were added. An operation holds its slot from its
// start until it reports finished, not until start() returns. Operations start on worker threads of
// the global dispatch queue, or, for a queue made with
// start_context::main, on GLib's default main context (UI work).
//
// The queue keeps its operations until they finish, even when the
// operation_queue object itself is destroyed earlier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/operation/operation.h"

namespace platform {

enum class start_context { workers, main };

class operation_queue {
  public:
    static constexpr int unlimited = -1;

    explicit operation_queue(std::string name = {}, int max_concurrent = unlimited,
                             start_context where = start_context::workers);
    operation_queue(const operation_queue&) = delete;
    operation_queue& operator=(const operation_queue&) = delete;

    const std::string& name() const;
    int max_concurrent() const;
    void set_max_concurrent(int width);

    // An operation may be in one queue once; adding it again, or adding a
    // finished operation, throws std::logic_error.
    void add_operation(std::shared_ptr<operation> op);
    // Adds all in one step, so none starts before the last is in; with `wait`
    // true, blocks until they have all finished.
    void add_operations(const std::vector<std::shared_ptr<operation>>& ops, bool wait = false);

    // The operations not yet finished (waiting or running), by priority, then
    // in the order added.
    std::vector<std::shared_ptr<operation>> operations() const;
    std::size_t operation_count() const;
    void cancel_all_operations();
    // Blocks until every operation added so far has finished.
    void wait_until_all_operations_finished() const;

  private:
    std::shared_ptr<detail::operation_queue_impl> impl_;
};

// The process's main operation queue: one operation at a time, each started
// on the main context. UI work that must not overlap (row animations) queues
// here.
operation_queue& main_operation_queue();

}  // namespace platform
