/*
 * Keeps at most one live object per table row, collects writes to those objects in memory and
 * sends them to SQLite in batches. Lookups go through a weak identity map, while a second map
 * holds strong references to objects with unsaved or recorded work. Queries flush pending writes
 * first, so SQL sees what the objects already say. Each change also updates a per-object record,
 * from which the change set is built. Savepoints save the earlier state of those records, so a
 * rollback can restore records, rows and live objects together.
 */
#include "platform/entity/context.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/entity/relation_batch.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

namespace {
// Pending objects after which a transaction saves early.
constexpr std::size_t early_save_threshold = 4096;
// Identity-map entries below which expired ones are left for later.
constexpr std::size_t identity_sweep_floor = 4096;

}  // namespace

context::context(const model& m, connection& db, access a) : model_(m), db_(db), access_(a) {}

// Callers may still hold objects when the context goes away, so their back pointers are cleared
// rather than left dangling.
context::~context() {
    for (auto& [k, w] : identity_) {
        if (auto o = w.lock()) o->context_ = nullptr;
    }
    for (auto& [k, o] : retained_) o->context_ = nullptr;
}

// Sweeps expired entries only when the map has doubled since the last sweep, which keeps the cost
// per insert low. If 3000 entries survive a sweep, the next comes at 6000; if 1000 survive, the
// floor of 4096 applies instead of 2000.
void context::remember_identity(std::uint64_t k, const std::shared_ptr<object>& o) {
    identity_[k] = o;
    if (identity_.size() < std::max(sweep_at_, identity_sweep_floor)) return;
    std::erase_if(identity_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = 2 * identity_.size();
}

void context::require_writable() const {
    if (access_ != access::read_write) {
        throw object_state_error("write in a read-only context");
    }
}

// The first call for a table reads its starting point from SQLite; later calls only count up in
// memory. With a recorded maximum of 12 and a largest stored id of 9, the first id is 13, so ids
// of deleted rows are not handed out again. A savepoint rollback does not turn the counter back.
std::int64_t context::allocate_row_id(const table_info& t) {
    auto it = next_row_id_.find(t.index);
    if (it == next_row_id_.end()) {
        std::int64_t max = 0;
        {
            auto s = db_.cached("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = ?");
            s->bind_text(1, t.name);
            if (s->step()) max = s->column_int(0);
        }
        {
            auto s = db_.cached("SELECT IFNULL(MAX(Z_PK), 0) FROM " + quote_identifier(t.name));
            if (s->step()) max = std::max(max, s->column_int(0));
        }
        it = next_row_id_.emplace(t.index, max).first;
    }
    return ++it->second;
}

// Creates the object in memory only; its row is written by a later flush, which sees that it is
// not stored yet and issues an INSERT. Throws for an abstract entity, which has no table.
std::shared_ptr<object> context::insert(std::string_view entity_name) {
    require_writable();
    auto& e = model_.entity(entity_name);
    if (!e.table) throw object_state_error("insert of abstract entity " + e.name());
    auto& t = *e.table;
    auto o = e.make();
    o->entity_ = &e;
    o->context_ = this;
    o->row_id_ = allocate_row_id(t);
    o->values_.reserve(t.columns.size());
    for (auto& c : t.columns) o->values_.push_back(c.default_value);
    o->dirty_columns_.assign(t.columns.size(), true);
    o->changed_keys_.assign(t.keys.size(), false);
    o->inserted_ = true;
    auto k = map_key(t, o->row_id_);
    remember_identity(k, o);
    // The strong reference keeps the new object alive until it is saved, even if the caller drops
    // the result at once.
    retained_[k] = o;
    note_dirty(*o);
    // Must come before the record is added: an open savepoint then remembers that there was none,
    // and a rollback erases it.
    remember_change(k);
    changes_.emplace(k, change_record{&e, o->row_id_, change_notice::kind::inserted,
                                      std::vector<bool>(t.keys.size(), false)});
    change_order_.push_back(k);
    // Runs once the object is fully registered, so writes made by the hook are tracked like any
    // others.
    o->awake_from_insert();
    if (dirty_.size() >= early_save_threshold) save_early();
    return o;
}

void context::note_dirty(object& o) {
    if (o.dirty_) return;
    o.dirty_ = true;
    dirty_.push_back(&o);
    auto k = map_key(*o.entity_->table, o.row_id_);
    // The dirty list holds raw pointers, so the object needs a strong reference here until the
    // flush has gone through the list.
    if (!retained_.count(k)) retained_[k] = o.shared_from_this();
}

// Runs the will_save hooks, flushes, then lets go of objects nobody else holds, which bounds
// memory in a large transaction. The hooks work from a copied list because a hook that writes to
// an object may add to the retained map while it would be iterated.
void context::save_early() {
    std::vector<std::shared_ptr<object>> saving;
    for (auto& [k, o] : retained_) {
        if (!o->deleted_ && (o->inserted_ || o->changed_)) saving.push_back(o);
    }
    for (auto& o : saving) o->will_save(o->changed_keys());
    // The copies count as owners: if they stayed, no object below would have a use count of 1 and
    // none would be released.
    saving.clear();
    flush();
    // Saved objects held only here come back from SQLite when asked for again;
    // will_save has run for them, and their change records stay.
    std::erase_if(retained_, [](const auto& entry) {
        auto& o = entry.second;
        return o.use_count() == 1 && !o->deleted_ && !o->dirty_;
    });
}

// Records that an object changed without touching its columns; relationship changes seen from the
// other side come through here too. A negative key marks the object as changed without naming a
// key.
void context::note_change(object& o, int key) {
    // The record of a deleted object must not be altered after its removal.
    if (o.deleted_) return;
    auto& t = *o.entity_->table;
    auto k = map_key(t, o.row_id_);
    if (o.context_ == this) {
        if (key >= 0) o.changed_keys_[key] = true;
        o.changed_ = true;
        if (!retained_.count(k)) retained_[k] = o.shared_from_this();
    }
    // Saves the old record for an open savepoint, so it has to run before the record is created or
    // modified below.
    remember_change(k);
    auto it = changes_.find(k);
    if (it == changes_.end()) {
        it = changes_
                 .emplace(k, change_record{o.entity_, o.row_id_, change_notice::kind::updated,
                                           std::vector<bool>(t.keys.size(), false)})
                 .first;
        change_order_.push_back(k);
    }
    if (key >= 0) it->second.keys[key] = true;
}

void context::write_column(object& o, int column, value v) {
    require_writable();
    if (o.deleted_) throw object_state_error("write to a deleted " + o.entity_->name());
    // Writing an equal value leaves the object unmarked: no UPDATE and no change notice follow.
    if (o.values_[column] == v) return;
    o.values_[column] = std::move(v);
    o.dirty_columns_[column] = true;
    note_dirty(o);
    note_change(o, o.entity_->table->columns[column].key);
}

// Turns the current result row into an object. The row must have the id in column 0, the entity
// code in column 1 and the table's columns from 2 on.
std::shared_ptr<object> context::materialize(const table_info& t, statement& s) {
    std::int64_t id = s.column_int(0);
    auto k = map_key(t, id);
    // A live object wins over the row: it is returned as it is, with its values in memory, so two
    // queries for one row yield the same object.
    if (auto it = identity_.find(k); it != identity_.end()) {
        if (auto o = it->second.lock()) return o;
    }
    const entity_info* e = model_.entity_for_code(static_cast<int>(s.column_int(1)));
    if (!e || e->table != &t) e = t.root;  // a type this model does not know
    auto o = e->make();
    o->entity_ = e;
    o->context_ = this;
    o->row_id_ = id;
    o->stored_ = true;
    o->values_.reserve(t.columns.size());
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        o->values_.push_back(s.column_value(static_cast<int>(i) + 2));
    }
    o->dirty_columns_.assign(t.columns.size(), false);
    o->changed_keys_.assign(t.keys.size(), false);
    remember_identity(k, o);
    return o;
}

// Binds the ids to the placeholders of the WHERE text in order, so there must be one id per
// placeholder.
std::vector<std::shared_ptr<object>> context::load_rows(const table_info& t,
                                                        const std::string& where,
                                                        const std::vector<std::int64_t>& ids) {
    flush();
    auto s = db_.cached("SELECT " + t.row_columns_sql + " FROM " + quote_identifier(t.name) +
                        " t0 " + where);
    for (std::size_t i = 0; i < ids.size(); ++i) s->bind_int(static_cast<int>(i) + 1, ids[i]);
    std::vector<std::shared_ptr<object>> out;
    while (s->step()) {
        auto o = materialize(t, *s);
        // A removal marks its object deleted before it queues the DELETE, so a query made during a
        // cascade can still meet the row.
        if (!o->deleted_) out.push_back(std::move(o));
    }
    return out;
}

// Asks the identity map first and queries only when no live object is found. Returns null for a
// missing row or a deleted object.
std::shared_ptr<object> context::object_with_id(const entity_info& entity, std::int64_t row_id) {
    auto& t = *entity.table;
    auto k = map_key(t, row_id);
    std::shared_ptr<object> o;
    if (auto it = identity_.find(k); it != identity_.end()) o = it->second.lock();
    if (!o) {
        auto rows = load_rows(t, "WHERE t0.Z_PK = ?", {row_id});
        if (rows.empty()) return nullptr;
        o = rows[0];
    }
    // Entities of one hierarchy can share a table, so an existing id may belong to an entity of
    // the wrong kind.
    if (o->deleted_ || !o->entity_->is_kind_of(entity)) return nullptr;
    return o;
}

std::vector<std::shared_ptr<object>> context::fetch(const fetch_request& request) {
    flush();
    auto q = compile(model_, request, query_shape::rows);
    auto& t = *model_.entity(request.entity).table;
    auto s = db_.cached(q.sql);
    s->bind_all(q.bindings);
    std::vector<std::shared_ptr<object>> out;
    while (s->step()) {
        auto o = materialize(t, *s);
        if (!o->deleted_) out.push_back(std::move(o));
    }
    return out;
}

std::shared_ptr<object> context::fetch_one(fetch_request request) {
    request.limit = 1;
    auto rows = fetch(request);
    return rows.empty() ? nullptr : rows[0];
}

std::int64_t context::count(const fetch_request& request) {
    // The count is taken by SQLite, not from live objects, so unsaved inserts and queued deletes
    // must reach it first.
    flush();
    auto q = compile(model_, request, query_shape::count);
    auto s = db_.cached(q.sql);
    s->bind_all(q.bindings);
    return s->step() ? s->column_int(0) : 0;
}

std::vector<std::int64_t> context::fetch_ids(const fetch_request& request) {
    flush();
    auto q = compile(model_, request, query_shape::row_ids);
    auto s = db_.cached(q.sql);
    s->bind_all(q.bindings);
    std::vector<std::int64_t> out;
    while (s->step()) out.push_back(s->column_int(0));
    return out;
}

// A null target passes, since it means clearing the relationship. Otherwise the target must belong
// to this context, be alive and be of the destination's kind.
void context::check_target(const relationship_info& r,
                           const std::shared_ptr<object>& target) const {
    if (!target) return;
    if (target->context_ != this) {
        throw object_state_error("related object of another context: " + r.name());
    }
    if (target->deleted_) throw object_state_error("related object is deleted: " + r.name());
    if (!target->entity_->is_kind_of(*r.destination)) {
        throw object_state_error("wrong entity " + target->entity_->name() + " for " + r.name());
    }
}

// When the owner's own column holds the key, that id is followed, and a column without an integer
// means no target. For the other storages the first object of the to-many read is the answer.
std::shared_ptr<object> context::get_relation(object& o, const relationship_info& r) {
    if (r.storage == relation_storage::foreign_key) {
        auto* id = std::get_if<std::int64_t>(&o.values_[r.column]);
        if (!id) return nullptr;
        // Mid-cascade, a deletion hook still reaches the owner being deleted.
        auto it = identity_.find(map_key(*r.destination->table, *id));
        if (it != identity_.end()) {
            if (auto held = it->second.lock(); held && held->deleted_) {
                return held;
            }
        }
        return object_with_id(*r.destination, *id);
    }
    auto rows = get_relations(o, r);
    return rows.empty() ? nullptr : rows[0];
}

// Gives the targets as a list for each kind of storage. The foreign-key case goes through
// get_relation(), which calls back here only for the other kinds, so the two do not recurse
// endlessly.
std::vector<std::shared_ptr<object>> context::get_relations(object& o, const relationship_info& r) {
    auto& dest = *r.destination->table;
    if (r.storage == relation_storage::foreign_key) {
        auto one = get_relation(o, r);
        return one ? std::vector<std::shared_ptr<object>>{one}
                   : std::vector<std::shared_ptr<object>>{};
    }
    // A batch may already hold the targets for this owner, which saves the query. They can have
    // been removed since they were read, hence the filter on deleted ones.
    if (auto* read = relation_batch::find(*this, r, o.row_id_)) {
        std::vector<std::shared_ptr<object>> out;
        out.reserve(read->size());
        for (const auto& target : *read)
            if (!target->deleted_) out.push_back(target);
        return out;
    }
    if (r.storage == relation_storage::inverse_foreign_key) {
        return load_rows(
            dest, "WHERE t0." + quote_identifier(r.inverse->name()) + " = ? ORDER BY t0.Z_PK",
            {o.row_id_});
    }
    return load_rows(dest,
                     "JOIN " + quote_identifier(r.join_table) + " j ON j." + r.join_other_column +
                         " = t0.Z_PK WHERE j." + r.join_self_column + " = ? ORDER BY t0.Z_PK",
                     {o.row_id_});
}

// Writes the column on whichever side stores the key. If that is the other side, the call is
// turned round through the inverse relationship and ends in the foreign-key branch.
void context::set_relation(object& o, const relationship_info& r,
                           const std::shared_ptr<object>& target) {
    require_writable();
    if (r.to_many()) throw object_state_error("to-many relationship set as to-one: " + r.name());
    check_target(r, target);
    if (r.storage == relation_storage::foreign_key) {
        auto* old_id = std::get_if<std::int64_t>(&o.values_[r.column]);
        // Nothing to do when the column already names the target, or when clearing a column that
        // is already empty.
        if (target ? (old_id && *old_id == target->row_id_) : !old_id) return;
        if (r.inverse && !r.inverse->to_many() && target) {
            // One to one: the target's previous partner lets go of it.
            auto& t = *o.entity_->table;
            // If A points to T and B is now set to T, A's column is cleared before B's is written,
            // so T never has two partners.
            for (auto& prev : load_rows(t, "WHERE t0." + quote_identifier(r.name()) + " = ?",
                                        {target->row_id_})) {
                if (prev.get() != &o) write_column(*prev, r.column, value());
                if (prev.get() != &o && r.inverse) note_change(*target, r.inverse->key);
            }
        }
        // The old id is a pointer into this object's values, so the old target must be looked up
        // before the column is overwritten.
        std::shared_ptr<object> old = old_id ? object_with_id(*r.destination, *old_id) : nullptr;
        write_column(o, r.column, target ? value(target->row_id_) : value());
        if (r.inverse) {
            // Neither target has a column that changes, yet the inverse relationship reads
            // differently on both, so each gets a change record.
            if (old) note_change(*old, r.inverse->key);
            if (target) note_change(*target, r.inverse->key);
        }
        return;
    }
    auto self = o.shared_from_this();
    auto old = get_relation(o, r);
    if (old == target) return;
    // The old partner is detached first, then the new one is pointed at this object; each call
    // records its own changes.
    if (old) set_relation(*old, *r.inverse, nullptr);
    if (target) set_relation(*target, *r.inverse, self);
}

// A null target is ignored. When the target's row stores the key, it has room for one owner, so
// adding it here takes it away from its former owner.
void context::add_relation(object& o, const relationship_info& r,
                           const std::shared_ptr<object>& target) {
    require_writable();
    if (!r.to_many()) throw object_state_error("to-one relationship added to: " + r.name());
    if (!target) return;
    check_target(r, target);
    if (r.storage == relation_storage::inverse_foreign_key) {
        set_relation(*target, *r.inverse, o.shared_from_this());
        return;
    }
    change_join_row(o, r, *target, r.join_insert_sql);
}

void context::remove_relation(object& o, const relationship_info& r,
                              const std::shared_ptr<object>& target) {
    require_writable();
    if (!r.to_many()) throw object_state_error("to-one relationship removed from: " + r.name());
    if (!target) return;
    check_target(r, target);
    if (r.storage == relation_storage::inverse_foreign_key) {
        auto* id = std::get_if<std::int64_t>(&target->values_[r.inverse->column]);
        // Clears the column only if it names this owner: removing a target whose column holds 7
        // from owner 5 changes nothing.
        if (id && *id == o.row_id_) set_relation(*target, *r.inverse, nullptr);
        return;
    }
    change_join_row(o, r, *target, r.join_delete_sql);
}

// Runs at once instead of waiting for a flush. When the statement changes no row, no change is
// recorded for either side.
void context::change_join_row(object& o, const relationship_info& r, object& target,
                              const std::string& sql) {
    auto s = db_.cached(sql);
    s->bind_int(1, o.row_id_);
    s->bind_int(2, target.row_id_);
    s->run();
    if (db_.changes() > 0) {
        note_change(o, r.key);
        if (r.inverse) note_change(target, r.inverse->key);
    }
}

// Deletes the object and settles its relationships: cascades remove the targets, other rules
// detach them. The row itself goes at the next flush. A null or already deleted object is ignored.
void context::remove(const std::shared_ptr<object>& o) {
    require_writable();
    if (!o || o->deleted_) return;
    if (o->context_ != this) throw object_state_error("delete of an object of another context");
    // Runs before the object is marked, so the hook can still read and write it like a live one.
    o->prepare_for_deletion();
    auto& t = *o->entity_->table;
    auto k = map_key(t, o->row_id_);
    retained_[k] = o;
    // Marked first so that cycles of cascades stop here.
    o->deleted_ = true;
    for (auto& [name, r] : o->entity_->relationships) {
        if (r->storage == relation_storage::foreign_key) {
            auto* id = std::get_if<std::int64_t>(&o->values_[r->column]);
            if (!id) continue;
            auto target = object_with_id(*r->destination, *id);
            if (!target) continue;
            if (r->description->rule == delete_rule::cascade) {
                remove(target);
            } else if (r->inverse) {
                note_change(*target, r->inverse->key);
            }
            continue;
        }
        // The targets must be read before the join rows are deleted, since those rows are the only
        // link to them.
        auto targets = get_relations(*o, *r);
        if (r->storage == relation_storage::join_table) {
            auto s = db_.cached(r->join_delete_self_sql);
            s->bind_int(1, o->row_id_);
            s->run();
        }
        for (auto& target : targets) {
            if (target->deleted_) continue;
            if (r->description->rule == delete_rule::cascade) {
                remove(target);
            } else if (r->storage == relation_storage::inverse_foreign_key) {
                // Without this the target's column would still name the deleted row. The write
                // also records the change of its key.
                write_column(*target, r->inverse->column, value());
            } else if (r->inverse) {
                note_change(*target, r->inverse->key);
            }
        }
    }
    // To-many relationships without an inverse that hold this row as a target
    // are not among its own relationships: their join rows go here.
    for (auto* r : t.incoming_joins) {
        if (!o->entity_->is_kind_of(*r->destination)) continue;
        // Owners are gathered before the join rows go, because afterwards nothing tells which
        // objects need a change record.
        std::vector<std::int64_t> owners;
        {
            auto s = db_.cached(r->join_owners_sql);
            s->bind_int(1, o->row_id_);
            while (s->step()) owners.push_back(s->column_int(0));
        }
        auto s = db_.cached(r->join_delete_other_sql);
        s->bind_int(1, o->row_id_);
        s->run();
        for (auto id : owners) {
            if (auto owner = object_with_id(*r->owner, id)) note_change(*owner, r->key);
        }
    }
    // Taken before the record is erased or turned into a deletion, so that a savepoint rollback
    // can bring it back.
    remember_change(k);
    // The key may stay in the order list after its record is erased; changes() skips keys without
    // a record.
    auto it = changes_.find(k);
    if (it != changes_.end() && it->second.k == change_notice::kind::inserted) {
        changes_.erase(it);  // inserted and deleted in one transaction: no notice
    } else {
        if (it == changes_.end()) {
            changes_.emplace(k, change_record{o->entity_, o->row_id_, change_notice::kind::deleted,
                                              std::vector<bool>(t.keys.size(), false)});
            change_order_.push_back(k);
        } else {
            it->second.k = change_notice::kind::deleted;
        }
    }
    // An object that was never written has no row to delete, and flush() passes over its pending
    // insert because it is marked deleted.
    if (o->stored_) pending_deletes_.emplace_back(&t, o->row_id_);
}

// Writes inserts and updates in the order the objects became dirty, then the queued deletes. Rows
// that pointed to a removed one are therefore updated before it goes. Does nothing in a read-only
// context or when no work is pending.
void context::flush() {
    if (access_ != access::read_write) return;
    if (dirty_.empty() && pending_deletes_.empty()) return;
    auto dirty = std::move(dirty_);
    // A moved-from vector has an unspecified content, so it is emptied explicitly before new
    // entries can arrive.
    dirty_.clear();
    for (object* o : dirty) {
        o->dirty_ = false;
        if (o->deleted_) continue;
        auto& t = *o->entity_->table;
        if (!o->stored_) {
            // The id and the entity code take the first two parameters; column values follow from
            // the third.
            auto s = db_.cached(t.insert_sql);
            s->bind_int(1, o->row_id_);
            s->bind_int(2, o->entity_->code());
            s->bind_all(o->values_, 3);
            s->run();
            o->stored_ = true;
        } else {
            // Names only the dirty columns. With the first and third dirty, the statement sets two
            // columns and binds three values, the row id last for the WHERE clause.
            std::string sql = "UPDATE " + quote_identifier(t.name) + " SET ";
            std::vector<value> values;
            for (std::size_t i = 0; i < t.columns.size(); ++i) {
                if (!o->dirty_columns_[i]) continue;
                sql += (values.empty() ? "" : ", ") + quote_identifier(t.columns[i].name) + " = ?";
                values.push_back(o->values_[i]);
            }
            if (values.empty()) continue;
            values.emplace_back(o->row_id_);
            auto s = db_.cached(sql + " WHERE Z_PK = ?");
            s->bind_all(values);
            s->run();
        }
        std::fill(o->dirty_columns_.begin(), o->dirty_columns_.end(), false);
    }
    for (auto& [t, id] : pending_deletes_) {
        auto s = db_.cached(t->delete_sql);
        s->bind_int(1, id);
        s->run();
    }
    pending_deletes_.clear();
    // Stores the highest id given out for each table used, so that a later context continues above
    // it even if those rows are deleted.
    for (auto& [index, max] : next_row_id_) {
        auto s = db_.cached("INSERT OR REPLACE INTO Z_PRIMARYKEY (Z_NAME, Z_MAX) VALUES (?, ?)");
        s->bind_text(1, model_.tables()[index]->name);
        s->bind_int(2, max);
        s->run();
    }
}

// Brings SQLite up to date, including the will_save hooks; it issues no COMMIT, which is left to
// the caller.
void context::prepare_commit() {
    require_writable();
    save_early();
}

void context::after_commit(std::function<void()> effect) {
    require_writable();
    after_commit_.push_back(std::move(effect));
}

// Hands over the effects and leaves the list empty, so each one is given out once.
std::vector<std::function<void()>> context::take_after_commit() {
    return std::exchange(after_commit_, {});
}

// Lists changes in the order in which objects were first changed. Only updates name their keys;
// inserts and deletions carry just the entity, id and kind.
change_set context::changes() const {
    change_set out;
    std::unordered_set<std::uint64_t> seen;
    for (auto k : change_order_) {
        auto it = changes_.find(k);
        if (it == changes_.end() || !seen.insert(k).second) continue;
        auto& r = it->second;
        change_notice n;
        n.entity = r.entity;
        n.row_id = r.row_id;
        n.k = r.k;
        if (r.k == change_notice::kind::updated) {
            auto& t = *r.entity->table;
            for (std::size_t i = 0; i < r.keys.size(); ++i) {
                if (r.keys[i]) n.keys.push_back(t.keys[i].name);
            }
        }
        out.push_back(std::move(n));
    }
    return out;
}

// Keeps, for the innermost savepoint, the record as it was before its first change there; an empty
// optional means there was none. Later changes to the same object are ignored, so it must be
// called before each modification, not after.
void context::remember_change(std::uint64_t k) {
    if (savepoints_.empty()) return;
    auto& frame = savepoints_.back();
    if (!frame.remembered.emplace(k, true).second) return;
    auto it = changes_.find(k);
    frame.undo.emplace_back(
        k, it == changes_.end() ? std::nullopt : std::optional<change_record>(it->second));
}

std::size_t context::begin_savepoint() {
    require_writable();
    // Earlier writes must lie outside the savepoint. This also means that whatever is dirty at a
    // rollback was written inside it and can be dropped.
    flush();
    auto depth = savepoints_.size();
    db_.cached("SAVEPOINT kova_savepoint_" + std::to_string(depth))->run();
    savepoints_.push_back(savepoint_frame{change_order_.size(), after_commit_.size(), {}, {}});
    return depth;
}

// Savepoints close innermost first: with two open, only depth 1 is accepted. Unsaved writes stay
// pending and are flushed later as part of the enclosing scope.
void context::release_savepoint(std::size_t depth) {
    if (depth + 1 != savepoints_.size())
        throw object_state_error("savepoint released out of order");
    db_.cached("RELEASE kova_savepoint_" + std::to_string(depth))->run();
    auto frame = std::move(savepoints_.back());
    savepoints_.pop_back();
    if (savepoints_.empty()) return;
    // The enclosing savepoint undoes these changes too, from their values
    // before the inner one began.
    auto& outer = savepoints_.back();
    // A value the outer frame already has is older and stays. If a record was X before the outer
    // savepoint and Y before the inner one, X is kept.
    for (auto& [k, old] : frame.undo)
        if (outer.remembered.emplace(k, true).second) outer.undo.emplace_back(k, std::move(old));
}

// Undoes everything since the matching begin: pending writes are dropped, SQLite rolls back,
// change records return to their old values, and live objects are reloaded from their rows.
void context::rollback_savepoint(std::size_t depth) {
    if (depth + 1 != savepoints_.size())
        throw object_state_error("savepoint rolled back out of order");
    for (object* o : dirty_) {
        o->dirty_ = false;
        std::fill(o->dirty_columns_.begin(), o->dirty_columns_.end(), false);
    }
    dirty_.clear();
    pending_deletes_.clear();
    auto name = "kova_savepoint_" + std::to_string(depth);
    db_.cached("ROLLBACK TO " + name)->run();
    // ROLLBACK TO undoes the work but leaves the savepoint open in SQLite, so it has to be
    // released as well.
    db_.cached("RELEASE " + name)->run();
    auto frame = std::move(savepoints_.back());
    savepoints_.pop_back();
    for (auto it = frame.undo.rbegin(); it != frame.undo.rend(); ++it) {
        if (it->second) {
            changes_.insert_or_assign(it->first, *it->second);
        } else {
            changes_.erase(it->first);
        }
    }
    change_order_.resize(std::min(change_order_.size(), frame.change_order_size));
    // Effects queued inside the savepoint are dropped. The minimum matters if the list was taken
    // meanwhile: a plain resize would then fill it with empty functions.
    after_commit_.resize(std::min(after_commit_.size(), frame.after_commit_size));
    // Every live object reads its row again; one whose row is gone was made
    // inside the savepoint.
    std::vector<std::uint64_t> gone;
    for (auto& [k, weak] : identity_) {
        auto o = weak.lock();
        if (!o) continue;
        auto& t = *o->entity_->table;
        auto s = db_.cached("SELECT " + t.row_columns_sql + " FROM " + quote_identifier(t.name) +
                            " t0 WHERE t0.Z_PK = ?");
        s->bind_int(1, o->row_id_);
        if (!s->step()) {
            o->deleted_ = true;
            gone.push_back(k);
            continue;
        }
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            o->values_[i] = s->column_value(static_cast<int>(i) + 2);
        // An object removed inside the savepoint has its row back, so it becomes usable again.
        o->deleted_ = false;
        o->stored_ = true;
    }
    // Erased only now, because removing entries inside the loop over the identity map would
    // invalidate its iterator.
    for (auto k : gone) {
        identity_.erase(k);
        retained_.erase(k);
    }
}

savepoint::savepoint(context& c) : context_(c), depth_(c.begin_savepoint()) {}

// A scope left without release() or rollback(), for instance by an exception, is rolled back here.
savepoint::~savepoint() {
    if (!open_) return;
    try {
        context_.rollback_savepoint(depth_);
    } catch (const std::exception&) {
        // The enclosing transaction fails and rolls back as a whole.
    }
}

void savepoint::release() {
    if (!open_) return;
    // Cleared before the call, so that if it throws, the destructor does not try to close the same
    // savepoint again.
    open_ = false;
    context_.release_savepoint(depth_);
}

void savepoint::rollback() {
    if (!open_) return;
    open_ = false;
    context_.rollback_savepoint(depth_);
}

// Brings live objects in line with a set of changes and returns those that turned out to be
// deleted. Rows without a live object are skipped, as a later load reads them fresh.
std::vector<std::shared_ptr<object>> context::refresh(const change_set& changes) {
    std::vector<std::shared_ptr<object>> gone;
    for (auto& n : changes) {
        auto& t = *n.entity->table;
        auto k = map_key(t, n.row_id);
        auto it = identity_.find(k);
        if (it == identity_.end()) continue;
        auto o = it->second.lock();
        if (!o) {
            identity_.erase(it);
            continue;
        }
        if (n.k == change_notice::kind::deleted) {
            o->deleted_ = true;
            identity_.erase(it);
            gone.push_back(std::move(o));
            continue;
        }
        auto s = db_.cached("SELECT " + t.row_columns_sql + " FROM " + quote_identifier(t.name) +
                            " t0 WHERE t0.Z_PK = ?");
        s->bind_int(1, n.row_id);
        // The row can be missing even though the notice speaks of an insert or update; the object
        // is then treated as deleted.
        if (!s->step()) {
            o->deleted_ = true;
            identity_.erase(it);
            gone.push_back(std::move(o));
            continue;
        }
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            // Assigned directly rather than through write_column(), so the refreshed values are
            // neither written back nor recorded as changes.
            o->values_[i] = s->column_value(static_cast<int>(i) + 2);
        }
    }
    return gone;
}

}  // namespace platform::entity
