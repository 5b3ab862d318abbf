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
//
// A list monitor made with a first page answers at once with the first rows
// only and reads the rest on a connection of its own off the main thread;
// until then commits keep that page current. When the rest arrives (and
// commits made meanwhile are applied to it) observers hear of rows appended
// at the end, or of a refetch when the page no longer begins the list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    // Rows were added after the first `old_count` ones, which stay as they
    // were (a list completing its first page); no object is read for them.
    virtual void list_did_extend(list_monitor&, std::int64_t old_count) {}
};

class list_monitor {
  public:
    // Main thread only. Fetches at once.
    list_monitor(std::shared_ptr<main_context> ctx, fetch_request request);
    // Runs `read` off the main thread, then what it returns on the main
    // thread. By default a worker of the shared pool, then the main queue.
    using background_reader = std::function<void(std::function<std::function<void()>()> read)>;
    // Answers first with at most `first_page` rows (0: the whole list at
    // once); the rest follows from a background read. For a request
    // without a limit or offset.
    list_monitor(std::shared_ptr<main_context> ctx, fetch_request request, std::int64_t first_page,
                 background_reader reader = {});
    list_monitor(const list_monitor&) = delete;
    list_monitor& operator=(const list_monitor&) = delete;
    ~list_monitor();

    const fetch_request& request() const { return request_; }
    // A new request: fetches again and reports will/did refetch.
    void set_request(fetch_request request);
    void refetch();

    // The rows observers know of: while the list is partial, its first page.
    std::int64_t count() const { return static_cast<std::int64_t>(ids_.size()); }
    // False until the rows after the first page are known.
    bool complete() const { return !partial_; }
    // Reads the rest at once if the list is still partial (observers hear
    // of it first), so the answer is always every row.
    const std::vector<std::int64_t>& row_ids();
    // Reads the rest at once, as row_ids() does.
    void complete_now();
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
    void report(const std::vector<std::int64_t>& old_ids, const std::vector<std::int64_t>& new_ids,
                const std::unordered_map<std::int64_t, change>& changed,
                const std::unordered_map<std::int64_t, change>& only);
    const std::vector<value>* sort_key(std::int64_t row_id);
    std::vector<std::int64_t> fetch_ids();
    // The rows of the list's own table a change set touches, directly or
    // through the rows they read through.
    std::unordered_map<std::int64_t, change> changed_rows(const change_set& changes);
    // `base` after `changed` rows were evaluated again; none when a row
    // it compares has no key at this snapshot.
    std::optional<std::vector<std::int64_t>> merged(
        const std::vector<std::int64_t>& base,
        const std::unordered_map<std::int64_t, change>& changed);
    // Fetches the first page (one row more tells whether there is a rest)
    // and starts the background read of the whole list when there is.
    void fetch_first_page();
    void start_rest();
    void rest_arrived(std::uint64_t job, std::vector<std::int64_t> ids, std::int64_t sequence);
    // Observers see the old partial list become `ids`: appended rows when
    // it begins with the old ones, else a refetch.
    void finish_partial(std::vector<std::int64_t> ids);
    // Tells each observer; false when the monitor went away meanwhile.
    template <class F>
    bool tell(F f);

    std::shared_ptr<main_context> ctx_;
    fetch_request request_;
    const entity_info* entity_;
    std::vector<path_dependency> dependencies_;
    std::vector<std::int64_t> ids_;
    std::unordered_map<std::int64_t, std::vector<value>> key_cache_;
    std::int64_t first_page_ = 0;
    background_reader reader_;
    bool partial_ = false;
    std::uint64_t job_ = 0;  // the background read whose answer is awaited
    // Change sets applied to the first page while the rest was read.
    std::vector<change_set> partial_changes_;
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
