// Contexts: a set of objects with an identity map (one object per row). A
// read-write context lives for one write transaction on the writer
// connection; a read-only context reads through a connection of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/entity/model.h"
#include "platform/entity/object.h"
#include "platform/entity/predicate.h"

namespace platform::entity {

class connection;

// One row's change in a committed transaction, merged per row.
struct change_notice {
    enum class kind { inserted, updated, deleted };
    const entity_info* entity = nullptr;
    std::int64_t row_id = 0;
    kind k = kind::updated;
    std::vector<std::string> keys;  // changed keys (updated rows only)
    const std::string& entity_name() const { return entity->name(); }
};
// The notices of one commit, and its number among the store's commits (0 for
// a set merged or made by hand).
struct change_set : std::vector<change_notice> {
    using std::vector<change_notice>::vector;
    std::int64_t sequence = 0;
};

class context {
  public:
    enum class access { read_only, read_write };
    context(const model& m, connection& db, access a);
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    // Detaches every object: attributes stay readable, the rest throws.
    virtual ~context();

    const model& data_model() const { return model_; }
    bool writable() const { return access_ == access::read_write; }

    // Inserts a new object of the entity (runs its insertion hook).
    std::shared_ptr<object> insert(std::string_view entity);
    template <class T>
    std::shared_ptr<T> insert() {
        return std::static_pointer_cast<T>(insert(T::entity_name));
    }
    // Deletes the object with its delete rules (runs its deletion hook).
    void remove(const std::shared_ptr<object>& o);

    std::vector<std::shared_ptr<object>> fetch(const fetch_request& request);
    std::shared_ptr<object> fetch_one(fetch_request request);
    std::int64_t count(const fetch_request& request);
    std::vector<std::int64_t> fetch_ids(const fetch_request& request);

    template <class T>
    std::vector<std::shared_ptr<T>> fetch(predicate where = {},
                                          std::vector<sort_descriptor> sort = {},
                                          std::int64_t limit = 0) {
        std::vector<std::shared_ptr<T>> out;
        for (auto& o :
             fetch(fetch_request{T::entity_name, std::move(where), std::move(sort), limit}))
            out.push_back(std::static_pointer_cast<T>(o));
        return out;
    }
    template <class T>
    std::shared_ptr<T> fetch_one(predicate where = {}, std::vector<sort_descriptor> sort = {}) {
        return std::static_pointer_cast<T>(
            fetch_one(fetch_request{T::entity_name, std::move(where), std::move(sort)}));
    }
    template <class T>
    std::int64_t count(predicate where = {}) {
        return count(fetch_request{T::entity_name, std::move(where)});
    }

    // The object of a row; none when no such row (or it was deleted).
    std::shared_ptr<object> object_with_id(const entity_info& entity, std::int64_t row_id);

    // Writes pending inserts, updates and deletes to SQLite.
    void flush();
    // Runs will_save on every inserted or changed object and writes all (before commit).
    void prepare_commit();
    // The merged changes since the context began.
    change_set changes() const;
    // Work outside the database (files removed, keyring items deleted) that
    // must happen only when this transaction commits: run after COMMIT, in
    // the order registered, and dropped on rollback. Writable contexts only.
    void after_commit(std::function<void()> effect);
    // Hands the registered effects over (to the one that commits).
    std::vector<std::function<void()>> take_after_commit();
    // Read-only contexts: drop or reload objects that a commit touched;
    // returns the objects of deleted rows that were alive here.
    std::vector<std::shared_ptr<object>> refresh(const change_set& changes);

    connection& db() { return db_; }

  private:
    friend class object;
    friend class savepoint;
    struct change_record {
        const entity_info* entity = nullptr;
        std::int64_t row_id = 0;
        change_notice::kind k = change_notice::kind::updated;
        std::vector<bool> keys;
    };
    static std::uint64_t map_key(const table_info& t, std::int64_t row_id) {
        return (static_cast<std::uint64_t>(t.index) << 48) ^ static_cast<std::uint64_t>(row_id);
    }
    void require_writable() const;
    // Enters an object in the identity map, now and then clearing out the
    // entries of objects nobody holds any more.
    void remember_identity(std::uint64_t k, const std::shared_ptr<object>& o);
    std::int64_t allocate_row_id(const table_info& t);
    std::shared_ptr<object> materialize(const table_info& t, class statement& s);
    std::vector<std::shared_ptr<object>> load_rows(const table_info& t, const std::string& where,
                                                   const std::vector<std::int64_t>& ids);
    std::vector<std::int64_t> related_ids(const object& o, const relationship_info& r);
    void note_change(object& o, int key);
    void note_dirty(object& o);
    // In a long transaction: saves what is pending and lets go of the objects
    // nobody else holds, so a large import does not keep every row in memory.
    void save_early();
    void write_column(object& o, int column, value v);
    void set_relation(object& o, const relationship_info& r, const std::shared_ptr<object>& target);
    std::vector<std::shared_ptr<object>> get_relations(object& o, const relationship_info& r);
    std::shared_ptr<object> get_relation(object& o, const relationship_info& r);
    void add_relation(object& o, const relationship_info& r, const std::shared_ptr<object>& target);
    void remove_relation(object& o, const relationship_info& r,
                         const std::shared_ptr<object>& target);
    // Inserts or deletes one join row (o, target) and notes both sides.
    void change_join_row(object& o, const relationship_info& r, object& target,
                         const std::string& sql);
    void check_target(const relationship_info& r, const std::shared_ptr<object>& target) const;
    // Savepoints: change records are restored from an undo list of their
    // values before the first change inside the savepoint.
    void remember_change(std::uint64_t k);
    std::size_t begin_savepoint();
    void release_savepoint(std::size_t depth);
    void rollback_savepoint(std::size_t depth);

    const model& model_;
    connection& db_;
    access access_;
    // Weak: an object stays mapped (one object per row) exactly as long as
    // someone holds it. An expired entry still pins the object's storage,
    // so entries are swept once the map has doubled since the last sweep.
    std::unordered_map<std::uint64_t, std::weak_ptr<object>> identity_;
    std::size_t sweep_at_ = 0;
    // Objects a read-write context keeps until it ends: every changed one.
    std::unordered_map<std::uint64_t, std::shared_ptr<object>> retained_;
    std::vector<object*> dirty_;
    std::vector<std::pair<const table_info*, std::int64_t>> pending_deletes_;
    std::unordered_map<std::uint64_t, change_record> changes_;
    std::vector<std::uint64_t> change_order_;
    std::unordered_map<int, std::int64_t> next_row_id_;  // by table index
    std::vector<std::function<void()>> after_commit_;
    struct savepoint_frame {
        std::size_t change_order_size = 0;
        std::size_t after_commit_size = 0;
        std::vector<std::pair<std::uint64_t, std::optional<change_record>>> undo;
        std::unordered_map<std::uint64_t, bool> remembered;
    };
    std::vector<savepoint_frame> savepoints_;
};

// A point inside a write transaction to come back to: rolling back undoes,
// in SQLite and in the context's objects, everything done since it was set,
// and leaves the rest of the transaction as it was. Objects inserted since
// then end deleted; objects changed since then read their earlier values;
// after-commit effects registered since then are dropped.
// Rolls back in its destructor unless released. Row ids taken since then are
// not handed out again. Savepoints nest; only the innermost is used at a time.
class savepoint {
  public:
    explicit savepoint(context& c);
    savepoint(const savepoint&) = delete;
    savepoint& operator=(const savepoint&) = delete;
    ~savepoint();
    // Keeps what was done since the savepoint as part of the transaction.
    void release();
    void rollback();

  private:
    context& context_;
    std::size_t depth_;
    bool open_ = true;
};

}  // namespace platform::entity
