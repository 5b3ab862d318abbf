// The managed object: one row of an entity, owned by one context. Entity
// classes derive from it and expose typed accessors; the values live in the
// object and reach SQLite when the context flushes (before any query of the
// context and at commit), so fetches and counts inside a transaction see
// every change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entity/model.h"

namespace platform::entity {

class context;

// The keys (attribute and relationship names) changed on an object.
class key_set {
  public:
    key_set(const table_info& table, const std::vector<bool>& bits)
        : table_(&table), bits_(&bits) {}
    bool contains(std::string_view key) const;
    bool empty() const;
    std::vector<std::string> names() const;

  private:
    const table_info* table_;
    const std::vector<bool>* bits_;
};

// Thrown when an object is used outside its context (after the transaction
// ended), written in a read-only context, or used after its deletion.
class object_state_error : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class object : public std::enable_shared_from_this<object> {
  public:
    object() = default;
    object(const object&) = delete;
    object& operator=(const object&) = delete;
    virtual ~object() = default;

    const entity_info& entity() const { return *entity_; }
    std::int64_t row_id() const { return row_id_; }
    bool is_deleted() const { return deleted_; }
    // Inserted in the running transaction.
    bool is_inserted() const { return inserted_; }
    // Its context has ended: attributes still read, relationships and writes throw.
    bool is_detached() const { return context_ == nullptr; }

    // Untyped access by attribute name (the stored representation).
    const value& raw(std::string_view attribute) const;
    void set_raw(std::string_view attribute, value v);

    // Untyped relationship access by name.
    std::shared_ptr<object> to_one(std::string_view name) const;
    void set_to_one(std::string_view name, const std::shared_ptr<object>& target);
    std::vector<std::shared_ptr<object>> to_many(std::string_view name) const;
    void add_to_many(std::string_view name, const std::shared_ptr<object>& target);
    void remove_to_many(std::string_view name, const std::shared_ptr<object>& target);

    // Keys changed since the transaction began (or the object was inserted).
    key_set changed_keys() const;

  protected:
    // Life-cycle hooks; an override calls the inherited one.
    // Runs once when the object is inserted into a transaction.
    virtual void awake_from_insert() {}
    // Runs for every inserted or changed object just before commit.
    virtual void will_save(const key_set& changed) {}
    // Runs when the object is deleted, before its relationships are cut.
    virtual void prepare_for_deletion() {}

    // Typed helpers for entity classes; `column` from entity().attribute_column.
    std::int64_t get_int(int column) const;
    double get_real(int column) const;
    std::optional<std::string> get_string(int column) const;
    std::optional<date> get_date(int column) const;
    std::optional<blob> get_data(int column) const;
    std::optional<std::uint64_t> get_u64(int column) const;
    void set_int(int column, std::int64_t v);
    void set_real(int column, double v);
    void set_string(int column, const std::optional<std::string>& v);
    void set_date(int column, const std::optional<date>& v);
    void set_data(int column, const std::optional<blob>& v);
    void set_u64(int column, const std::optional<std::uint64_t>& v);
    // The stored value of a column, whatever its kind.
    const value& column_value(int column) const { return values_[column]; }
    // Writes without registering a change (no will_save round, no changed key).
    void set_primitive(int column, value v);
    void set_column(int column, value v);

    std::shared_ptr<object> get_relation(const relationship_info& r) const;
    void set_relation(const relationship_info& r, const std::shared_ptr<object>& target);
    std::vector<std::shared_ptr<object>> get_relations(const relationship_info& r) const;
    void add_relation(const relationship_info& r, const std::shared_ptr<object>& target);
    void remove_relation(const relationship_info& r, const std::shared_ptr<object>& target);

    context& owner() const;

  private:
    friend class context;
    const entity_info* entity_ = nullptr;
    context* context_ = nullptr;
    std::int64_t row_id_ = 0;
    std::vector<value> values_;
    std::vector<bool> dirty_columns_;  // not yet written to SQLite
    std::vector<bool> changed_keys_;   // since the transaction began
    bool inserted_ = false;
    bool stored_ = false;  // a row exists in SQLite
    bool deleted_ = false;
    bool dirty_ = false;
    bool changed_ = false;
};

}  // namespace platform::entity
