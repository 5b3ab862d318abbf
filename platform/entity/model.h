// Entity descriptions: attributes with types and defaults, relationships with
// inverses and delete rules, single inheritance. A finished model maps each
// hierarchy onto one table (the root entity's) with a type column, to-one
// relationships onto foreign-key columns and many-to-many relationships onto
// join tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::entity {

class object;

using blob = std::vector<std::uint8_t>;
// What one column holds in memory: NULL, an integer, a real, text or bytes.
using value = std::variant<std::monostate, std::int64_t, double, std::string, blob>;
using date = std::chrono::system_clock::time_point;

// Dates are stored as whole microseconds since the Unix epoch.
std::int64_t encode_date(date d);
date decode_date(std::int64_t micros);
// Unsigned 64-bit numbers are stored with their top bit flipped, so that the
// signed order and equality of the stored values are those of the numbers.
constexpr std::int64_t encode_u64(std::uint64_t v) {
    return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63));
}
constexpr std::uint64_t decode_u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

enum class attribute_type { int16, int32, int64, boolean, uint64, real, string, date, data };

enum class delete_rule { nullify, cascade };

struct attribute_description {
    std::string name;
    attribute_type type;
    bool indexed = false;
    // Value of a new object; none means 0 for numbers and flags, absent otherwise.
    value default_value = {};
};

struct relationship_description {
    std::string name;
    std::string destination;
    std::string inverse;  // empty: no inverse
    bool to_many = false;
    delete_rule rule = delete_rule::nullify;
};

struct entity_description {
    std::string name;
    std::string parent;  // empty for a root entity
    // Stored in the type column: a file-format value that never changes.
    int code = 0;
    std::vector<attribute_description> attributes;
    std::vector<relationship_description> relationships;
    // Makes the object of this entity (a subclass of object); the nearest
    // ancestor's factory serves when it is empty.
    std::function<std::shared_ptr<object>()> factory;
    // A root that is never inserted nor fetched: it has no table, and each of
    // its direct sub-entities is the root of a table that holds its attributes.
    bool abstract = false;
    // Indexes over several columns of this entity's table, in column order.
    std::vector<std::vector<std::string>> compound_indexes = {};
};

struct entity_info;
struct table_info;

// How a relationship is kept in the store.
enum class relation_storage {
    foreign_key,          // a to-one with its own column
    inverse_foreign_key,  // the other side's to-one column points here
    join_table,           // many-to-many
};

struct relationship_info {
    const relationship_description* description = nullptr;
    const entity_info* owner = nullptr;
    const entity_info* destination = nullptr;
    const relationship_info* inverse = nullptr;
    relation_storage storage = relation_storage::foreign_key;
    int column = -1;  // foreign_key: column in owner's table
    int key = -1;     // key index in owner's table
    // join_table: the table and which of its columns holds this side's id.
    std::string join_table;
    std::string join_self_column;
    std::string join_other_column;
    // Statements of the join table, made once.
    std::string join_insert_sql, join_delete_sql, join_delete_self_sql, join_delete_other_sql,
        join_owners_sql;
    const std::string& name() const { return description->name; }
    bool to_many() const { return description->to_many; }
};

struct column_info {
    std::string name;
    bool is_relationship = false;
    attribute_type type = attribute_type::int64;
    int key = -1;
    value default_value = {};
};

// One key (attribute or relationship name) of a table's hierarchy.
struct key_info {
    std::string name;
    int column = -1;  // -1 for relationships kept elsewhere
    const relationship_info* relationship = nullptr;
};

struct table_info {
    std::string name;  // the root entity's name
    int index = 0;
    std::vector<column_info> columns;
    std::vector<key_info> keys;
    std::map<std::string, int, std::less<>> key_by_name;
    const entity_info* root = nullptr;
    // Statements of the table, made once: insert of a whole row, the row's
    // columns (Z_PK, Z_ENT, then every column) for SELECT, delete by row id.
    std::string insert_sql, row_columns_sql, delete_sql;
    // To-many relationships without an inverse whose targets are rows here.
    std::vector<const relationship_info*> incoming_joins;
    int key(std::string_view name) const;  // -1 when unknown
};

struct entity_info {
    const entity_description* description = nullptr;
    const entity_info* parent = nullptr;
    const table_info* table = nullptr;  // none for an abstract root
    std::vector<int> codes;             // this entity's code and every descendant's
    std::map<std::string, int, std::less<>> attribute_columns;  // own and inherited
    std::map<std::string, const relationship_info*, std::less<>> relationships;
    const std::string& name() const { return description->name; }
    int code() const { return description->code; }
    bool is_kind_of(const entity_info& other) const;
    // Column of an attribute of this entity; throws when unknown.
    int attribute_column(std::string_view name) const;
    const relationship_info& relationship(std::string_view name) const;
    const relationship_info* find_relationship(std::string_view name) const;
    std::shared_ptr<object> make() const;
};

class model {
  public:
    model(std::string name, int version);
    void add(entity_description description);
    // Resolves parents, inverses and tables; throws std::logic_error on an
    // inconsistent description. No entity may be added afterwards.
    void finish();

    const std::string& name() const { return name_; }
    int version() const { return version_; }
    const entity_info& entity(std::string_view name) const;  // throws when unknown
    const entity_info* find_entity(std::string_view name) const;
    const entity_info* entity_for_code(int code) const;
    const std::vector<std::unique_ptr<table_info>>& tables() const { return tables_; }
    // Every join table: name, the column of the owning side, the other column.
    struct join_info {
        std::string name;
        std::string a, b;
    };
    const std::vector<join_info>& joins() const { return joins_; }
    // Indexes to create: table and its columns.
    const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes() const {
        return indexes_;
    }

  private:
    std::string name_;
    int version_;
    bool finished_ = false;
    std::vector<std::unique_ptr<entity_description>> descriptions_;
    std::map<std::string, std::unique_ptr<entity_info>, std::less<>> entities_;
    std::vector<std::unique_ptr<relationship_info>> relationship_infos_;
    std::map<int, const entity_info*> by_code_;
    std::vector<std::unique_ptr<table_info>> tables_;
    std::vector<join_info> joins_;
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes_;
};

}  // namespace platform::entity
