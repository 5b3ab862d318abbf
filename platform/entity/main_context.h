// The main context: reads on the main thread through a connection of its own,
// and after commits (never after a rollback) drops or reloads the objects the
// commits touched, then hands the change set to its observers (the live
// monitors), on the main thread, in commit order.
//
// Each change cycle works on one consistent view: it opens a read snapshot,
// learns which commit the snapshot holds, and merges the notices of every
// commit up to that one. Everything read while observers are told comes
// from that snapshot, so no row read there is newer than the notices.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/entity/context.h"
#include "platform/entity/stack.h"
#include "platform/entity/subscription.h"

namespace platform::entity {

class main_context : public std::enable_shared_from_this<main_context> {
  public:
    using observer = std::function<void(const change_set&)>;

    // Create on the main thread; the store must be added.
    static std::shared_ptr<main_context> create(std::shared_ptr<stack> s);
    // The main context of the default stack, made on first use (main thread).
    static std::shared_ptr<main_context> shared();
    // Lets the shared one go (its reading connection closes once no holder
    // is left); the next shared() makes a new one. Before finalising a store.
    static void release_shared();
    ~main_context();

    context& objects() { return *context_; }
    const model& data_model() const { return stack_->data_model(); }
    stack& data_stack() { return *stack_; }

    std::vector<std::shared_ptr<object>> fetch(const fetch_request& r) {
        return context_->fetch(r);
    }
    std::shared_ptr<object> fetch_one(fetch_request r) { return context_->fetch_one(std::move(r)); }
    std::int64_t count(const fetch_request& r) { return context_->count(r); }

    // Gives back the page cache of its reading connection. Main thread.
    void release_memory();

    // The observer is told of each change cycle until the handle goes.
    [[nodiscard]] subscription add_observer(observer o);
    // While observers are told: the object of a deleted row, if it was read.
    std::shared_ptr<object> deleted_object(const entity_info& entity, std::int64_t row_id) const;
    // True while observers are told (reads come from the cycle's snapshot).
    bool in_cycle() const { return in_cycle_; }

  private:
    explicit main_context(std::shared_ptr<stack> s);
    void queue(const change_set& changes);
    void post();
    void post_if_pending();
    void apply();
    std::int64_t snapshot_sequence();

    std::shared_ptr<stack> stack_;
    std::unique_ptr<connection> connection_;
    std::unique_ptr<context> context_;
    int listener_ = 0;
    registry<observer> observers_;
    std::vector<std::shared_ptr<object>> deleted_;
    bool in_cycle_ = false;
    // Notices that arrived from the writer and were not applied yet.
    std::mutex pending_mutex_;
    std::vector<change_set> pending_;
    std::int64_t applied_ = 0;  // the last commit applied
};

// Merges the change sets of several commits, in order, into one per row.
change_set merge_changes(const std::vector<change_set>& sets);

// Gives back the page caches of the default stack's writer and of its main
// context, each on the thread that reads through it, then runs `done` on a
// background queue. Any thread.
void release_store_memory(std::function<void()> done = {});

}  // namespace platform::entity
