/*
 * Turns a set of entity descriptions into the layout of SQLite tables and the SQL text to write
 * them, and answers lookups by name or code. Descriptions are collected first, then finish
 * resolves them once: parents, tables and attribute columns, inverses, storage of relationships,
 * and last the statements and indexes. Entities below a concrete root share its table, so columns
 * and keys are numbered per table and not per entity. The infos point into the descriptions and
 * into each other, which is why the model holds them through unique pointers that keep their
 * addresses stable.
 */
#include "platform/entity/model.h"

#include <algorithm>
#include <stdexcept>

#include "platform/entity/sqlite.h"

namespace platform::entity {

// Stored as whole microseconds since the epoch of the date's clock, so 1.5 seconds after it
// becomes 1500000. Finer ticks are cut off toward zero and do not survive a round trip.
std::int64_t encode_date(date d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d.time_since_epoch()).count();
}

date decode_date(std::int64_t micros) {
    return date(std::chrono::duration_cast<date::duration>(std::chrono::microseconds(micros)));
}

int table_info::key(std::string_view name) const {
    auto it = key_by_name.find(name);
    return it == key_by_name.end() ? -1 : it->second;
}

// An entity counts as its own kind. Comparing addresses is enough because a model holds one info
// per entity name.
bool entity_info::is_kind_of(const entity_info& other) const {
    for (auto* e = this; e; e = e->parent) {
        if (e == &other) return true;
    }
    return false;
}

int entity_info::attribute_column(std::string_view name) const {
    auto it = attribute_columns.find(name);
    if (it == attribute_columns.end()) {
        throw std::logic_error("no attribute " + std::string(name) + " in " + this->name());
    }
    return it->second;
}

const relationship_info* entity_info::find_relationship(std::string_view name) const {
    auto it = relationships.find(name);
    return it == relationships.end() ? nullptr : it->second;
}

const relationship_info& entity_info::relationship(std::string_view name) const {
    auto* r = find_relationship(name);
    if (!r) throw std::logic_error("no relationship " + std::string(name) + " in " + this->name());
    return *r;
}

// The nearest factory up the parent chain wins, so an entity without one is made as its ancestor's
// class.
std::shared_ptr<object> entity_info::make() const {
    for (auto* e = this; e; e = e->parent) {
        if (e->description->factory) return e->description->factory();
    }
    throw std::logic_error("no object factory for " + name());
}

model::model(std::string name, int version) : name_(std::move(name)), version_(version) {}

// Refused after finish, since tables, column numbers and SQL are worked out once and would not
// include the newcomer.
void model::add(entity_description description) {
    if (finished_) throw std::logic_error("model already finished");
    descriptions_.push_back(std::make_unique<entity_description>(std::move(description)));
}

const entity_info* model::find_entity(std::string_view name) const {
    auto it = entities_.find(name);
    return it == entities_.end() ? nullptr : it->second.get();
}

const entity_info& model::entity(std::string_view name) const {
    auto* e = find_entity(name);
    if (!e) throw std::logic_error("no entity " + std::string(name));
    return *e;
}

const entity_info* model::entity_for_code(int code) const {
    auto it = by_code_.find(code);
    return it == by_code_.end() ? nullptr : it->second;
}

namespace {
// Keys number attributes and relationships alike, by position in the table. A key starts without a
// column, and a relationship that is not stored as a foreign key in this table keeps -1 there.
int add_key(table_info& t, const std::string& name) {
    auto it = t.key_by_name.find(name);
    if (it != t.key_by_name.end()) return it->second;
    int k = static_cast<int>(t.keys.size());
    t.keys.push_back({name, -1, nullptr});
    t.key_by_name.emplace(name, k);
    return k;
}

// Sibling entities may declare the same column and then share it, provided kind and type agree; a
// mismatch throws. A new column also gets a key, and the two numbers can differ because to-many
// relationships take keys but no columns.
int add_column(table_info& t, const std::string& name, bool relationship, attribute_type type) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        auto& c = t.columns[i];
        if (c.name == name) {
            if (c.is_relationship != relationship || c.type != type) {
                throw std::logic_error("conflicting column " + name + " in " + t.name);
            }
            return static_cast<int>(i);
        }
    }
    int k = add_key(t, name);
    int col = static_cast<int>(t.columns.size());
    t.columns.push_back({name, relationship, type, k});
    t.keys[k].column = col;
    return col;
}
}  // namespace

// The passes build on each other: inverses need every entity's relationships, storage needs the
// inverses, and the SQL needs the foreign key columns that storage adds. A second call after
// success does nothing.
void model::finish() {
    if (finished_) return;
    for (auto& d : descriptions_) {
        auto info = std::make_unique<entity_info>();
        info->description = d.get();
        if (!entities_.emplace(d->name, std::move(info)).second) {
            throw std::logic_error("duplicate entity " + d->name);
        }
        if (!by_code_.emplace(d->code, entities_[d->name].get()).second) {
            throw std::logic_error("duplicate entity code for " + d->name);
        }
    }
    // Parents before children: declaration order is not required.
    std::vector<entity_info*> ordered;
    for (auto& d : descriptions_) {
        auto* e = entities_[d->name].get();
        if (!d->parent.empty()) {
            auto it = entities_.find(d->parent);
            if (it == entities_.end()) throw std::logic_error("no parent " + d->parent);
            e->parent = it->second.get();
        }
    }
    auto depth = [](const entity_info* e) {
        int n = 0;
        for (; e->parent; e = e->parent) ++n;
        return n;
    };
    for (auto& [name, e] : entities_) ordered.push_back(e.get());
    // A child copies its parent's table, columns and relationships below, so the parent has to be
    // complete by then.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](auto* a, auto* b) { return depth(a) < depth(b); });

    for (auto* e : ordered) {
        // An entity's code goes to itself and to all its ancestors. With C under B under A, A ends
        // with the codes of A, B and C, B with those of B and C.
        for (auto* a = e; a; a = const_cast<entity_info*>(a->parent)) {
            a->codes.push_back(e->code());
        }
        if (e->description->abstract) {
            if (e->parent || !e->description->relationships.empty()) {
                throw std::logic_error("an abstract entity is a root without relationships: " +
                                       e->name());
            }
            continue;
        }
        std::vector<const entity_description*> inherited;
        // An abstract parent has no table, so each of its direct children starts a table of its
        // own and takes over the parent's attributes. One level suffices because an abstract
        // entity must be a root.
        if (!e->parent || e->parent->description->abstract) {
            auto t = std::make_unique<table_info>();
            t->name = e->name();
            t->index = static_cast<int>(tables_.size());
            t->root = e;
            e->table = t.get();
            tables_.push_back(std::move(t));
            if (e->parent) inherited.push_back(e->parent->description);
        } else {
            // The copied relationship pointers still name the ancestor as owner; columns this
            // entity adds are appended to the shared table.
            e->table = e->parent->table;
            e->attribute_columns = e->parent->attribute_columns;
            e->relationships = e->parent->relationships;
        }
        auto& table = const_cast<table_info&>(*e->table);
        std::vector<const attribute_description*> attributes;
        for (auto* d : inherited) {
            for (auto& a : d->attributes) attributes.push_back(&a);
        }
        for (auto& a : e->description->attributes) attributes.push_back(&a);
        for (auto* ap : attributes) {
            auto& a = *ap;
            int col = add_column(table, a.name, false, a.type);
            auto& c = table.columns[col];
            c.default_value = a.default_value;
            // Integer and boolean attributes without a default get 0; other types keep the empty
            // one.
            if (std::holds_alternative<std::monostate>(c.default_value) &&
                (a.type == attribute_type::int16 || a.type == attribute_type::int32 ||
                 a.type == attribute_type::int64 || a.type == attribute_type::boolean)) {
                c.default_value = std::int64_t{0};
            }
            e->attribute_columns[a.name] = col;
            if (a.indexed) indexes_.push_back({table.name, {a.name}});
        }
        for (auto& r : e->description->relationships) {
            auto info = std::make_unique<relationship_info>();
            info->description = &r;
            info->owner = e;
            info->destination = &entity(r.destination);
            // Only the key is set here. Whether a column follows depends on the inverse, which may
            // belong to an entity not handled yet.
            info->key = add_key(table, r.name);
            e->relationships[r.name] = info.get();
            relationship_infos_.push_back(std::move(info));
        }
    }

    for (auto& r : relationship_infos_) {
        auto& d = *r->description;
        // Both sides must name each other, and the owner must be the inverse's destination or
        // descend from it.
        if (!d.inverse.empty()) {
            r->inverse = r->destination->find_relationship(d.inverse);
            if (!r->inverse || r->inverse->description->inverse != d.name ||
                !r->owner->is_kind_of(*r->inverse->destination)) {
                throw std::logic_error("inconsistent inverse " + r->owner->name() + "." + d.name);
            }
        }
    }
    auto side_name = [](const relationship_info& r) { return r.owner->name() + "." + r.name(); };
    for (auto& r : relationship_infos_) {
        auto& table = const_cast<table_info&>(*r->owner->table);
        const relationship_info* inv = r->inverse;
        bool owns;
        if (!r->to_many()) {
            // A to-one side holds the foreign key unless its inverse is to-one as well; then the
            // lesser name decides, so exactly one of two distinct sides stores it. Of A.b and B.a,
            // A.b gets the column and B.a is read through it.
            owns = !inv || inv->to_many() || side_name(*r) < side_name(*inv);
            r->storage =
                owns ? relation_storage::foreign_key : relation_storage::inverse_foreign_key;
            if (owns) {
                r->column = add_column(table, r->name(), true, attribute_type::int64);
                table.keys[r->key].column = r->column;
                indexes_.push_back({table.name, {r->name()}});
            }
        } else if (inv && !inv->to_many()) {
            // The to-one side already holds the link in its foreign key, so this side stores
            // nothing.
            r->storage = relation_storage::inverse_foreign_key;
        } else {
            r->storage = relation_storage::join_table;
            // Both sides use one join table with the columns swapped. For A.bs and B.as it is
            // Z_A_bs: A's ids are in Z_1, B's in Z_2. The comparison admits equality so that a
            // relationship that is its own inverse still registers its table.
            owns = !inv || side_name(*r) <= side_name(*inv);
            const relationship_info& o = owns ? *r : *inv;
            r->join_table = "Z_" + o.owner->name() + "_" + o.name();
            r->join_self_column = owns ? "Z_1" : "Z_2";
            r->join_other_column = owns ? "Z_2" : "Z_1";
            if (owns) joins_.push_back({r->join_table, "Z_1", "Z_2"});
        }
        table.keys[r->key].relationship = r.get();
    }
    for (auto& t : tables_) {
        // Column order is shared by insert and select: the two fixed columns come first, so table
        // column 0 is bound as parameter 3 and read at result index 2. Queries using the row list
        // must alias the table as t0.
        std::string names = "Z_PK, Z_ENT", marks = "?, ?", row = "t0.Z_PK, t0.Z_ENT";
        for (auto& c : t->columns) {
            names += ", " + quote_identifier(c.name);
            marks += ", ?";
            row += ", t0." + quote_identifier(c.name);
        }
        t->insert_sql =
            "INSERT INTO " + quote_identifier(t->name) + " (" + names + ") VALUES (" + marks + ")";
        t->row_columns_sql = row;
        t->delete_sql = "DELETE FROM " + quote_identifier(t->name) + " WHERE Z_PK = ?";
    }
    for (auto& r : relationship_infos_) {
        if (r->storage != relation_storage::join_table) continue;
        auto table = quote_identifier(r->join_table);
        // Self is the side of this relationship, other its destination. Both sides get their own
        // statements, so callers bind their own id first whichever column it lives in.
        r->join_insert_sql = "INSERT OR IGNORE INTO " + table + " (" + r->join_self_column + ", " +
                             r->join_other_column + ") VALUES (?, ?)";
        r->join_delete_sql = "DELETE FROM " + table + " WHERE " + r->join_self_column +
                             " = ? AND " + r->join_other_column + " = ?";
        r->join_delete_self_sql = "DELETE FROM " + table + " WHERE " + r->join_self_column + " = ?";
        r->join_delete_other_sql =
            "DELETE FROM " + table + " WHERE " + r->join_other_column + " = ?";
        r->join_owners_sql = "SELECT " + r->join_self_column + " FROM " + table + " WHERE " +
                             r->join_other_column + " = ?";
        // Without an inverse the destination has no relationship leading to this join table, so
        // its table info records the join instead.
        if (!r->inverse) {
            const_cast<table_info&>(*r->destination->table).incoming_joins.push_back(r.get());
        }
    }
    for (auto* e : ordered) {
        for (auto& columns : e->description->compound_indexes) {
            for (auto& c : columns) {
                // Checked after storage is settled, so a to-one relationship with a foreign key
                // here can be indexed too. A to-many name has a key but no column and is rejected.
                if (e->table->key(c) < 0 || e->table->keys[e->table->key(c)].column < 0) {
                    throw std::logic_error("no column " + c + " to index in " + e->name());
                }
            }
            indexes_.push_back({e->table->name, columns});
        }
    }
    finished_ = true;
}

}  // namespace platform::entity
