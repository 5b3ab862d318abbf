// Live monitors on the main context. A list monitor keeps the row ids of a
// fetch in order; after each commit that can change them it reports one
// change cycle to its observers on the main thread: will change, deleted
// (old index paths), inserted (new index paths), moved, updated (old index
// paths; a row whose own attributes or to-one pointers changed), did change.
// Applied in that order to the previous list (deleted and moved rows taken
// out at their old paths, then inserted and moved rows put in at their new
// paths, lowest first), a cycle gives exactly the new list.
// Without a limit or offset it re-evaluates just the changed rows, and the
// rows that read through a changed row; otherwise it fetches the row ids
// again and diffs. Every key a cycle compares comes from the cycle's one
// snapshot. An object monitor reports the changes and the deletion of one row.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/entity/main_context.h"
#include "platform/entity/subscription.h"

namespace platform::entity {

struct index_path {
    int section = 0;
    std::int64_t item = 0;
    bool operator==(const index_path&) const = default;
};

class list_monitor;

// Observers override what they need. `o` is the row's object in the main
// context (for a deletion, the object as it was, or none when it was never
// read), `row_id` always the row.
class list_monitor_observer {
  public:
    virtual ~list_monitor_observer() = default;
    virtual void list_will_change(list_monitor&) {}
    virtual void object_deleted(list_monitor&, const std::shared_ptr<object>& o,
                                std::int64_t row_id, index_path old_path) {}
    virtual void object_inserted(list_monitor&, const std::shared_ptr<object>& o,
                                 std::int64_t row_id, index_path new_path) {}
    virtual void object_moved(list_monitor&, const std::shared_ptr<object>& o, std::int64_t row_id,
                              index_path old_path, index_path new_path) {}
    virtual void object_updated(list_monitor&, const std::shared_ptr<object>& o,
                                std::int64_t row_id, index_path old_path) {}
    virtual void list_did_change(list_monitor&) {}
    virtual void list_will_refetch(list_monitor&) {}
    virtual void list_did_refetch(list_monitor&) {}
};

class list_monitor {
  public:
    // Main thread only. Fetches at once.
    list_monitor(std::shared_ptr<main_context> ctx, fetch_request request);
    list_monitor(const list_monitor&) = delete;
    list_monitor& operator=(const list_monitor&) = delete;
    ~list_monitor();

    const fetch_request& request() const { return request_; }
    // A new request: fetches again and reports will/did refetch.
    void set_request(fetch_request request);
    void refetch();

    std::int64_t count() const { return static_cast<std::int64_t>(ids_.size()); }
    const std::vector<std::int64_t>& row_ids() const { return ids_; }
    // The object at an index (read on demand); none when out of range.
    std::shared_ptr<object> object_at(std::int64_t index);
    std::vector<std::shared_ptr<object>> objects();

    // Observers are not owned: one is told until its handle goes, which may
    // happen while it (or another) is being told.
    [[nodiscard]] subscription add_observer(list_monitor_observer* o);

  private:
    struct change {
        bool updated = false;  // own attributes or to-one pointers changed
        bool deleted = false;
    };
    void on_commit(const change_set& changes);
    void refetch_and_report(const std::unordered_map<std::int64_t, change>& changed);
    // False when a row it compares has no key at this snapshot.
    bool incremental(const std::unordered_map<std::int64_t, change>& changed);
    void report(const std::vector<std::int64_t>& old_ids, const std::vector<std::int64_t>& new_ids,
                const std::unordered_map<std::int64_t, change>& changed,
                const std::unordered_map<std::int64_t, change>& only);
    const std::vector<value>* sort_key(std::int64_t row_id);
    std::vector<std::int64_t> fetch_ids();
    // Tells each observer; false when the monitor went away meanwhile.
    template <class F>
    bool tell(F f);

    std::shared_ptr<main_context> ctx_;
    fetch_request request_;
    const entity_info* entity_;
    std::vector<path_dependency> dependencies_;
    std::vector<std::int64_t> ids_;
    std::unordered_map<std::int64_t, std::vector<value>> key_cache_;
    registry<list_monitor_observer*> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    subscription commits_;
};

class object_monitor_observer {
  public:
    virtual ~object_monitor_observer() = default;
    virtual void object_updated(const std::shared_ptr<object>& o,
                                const std::vector<std::string>& keys) {}
    virtual void object_deleted(std::int64_t row_id) {}
};

class object_monitor {
  public:
    object_monitor(std::shared_ptr<main_context> ctx, const std::shared_ptr<object>& o,
                   object_monitor_observer* observer);
    object_monitor(const object_monitor&) = delete;
    object_monitor& operator=(const object_monitor&) = delete;
    std::shared_ptr<object> target() const { return object_; }

  private:
    std::shared_ptr<main_context> ctx_;
    std::shared_ptr<object> object_;
    const table_info* table_;
    std::int64_t row_id_;
    object_monitor_observer* observer_;
    subscription commits_;
};

}  // namespace platform::entity
