// Predicates over entity key paths: a small syntax tree that compiles to SQL
// with bound parameters only (no value is ever spliced into the text) and
// prints a canonical text form ("accountType != 1 AND alias = 0").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/entity/model.h"
#include "platform/entity/object.h"

namespace platform::entity {

// A row named by its entity and row id, as a predicate constant.
struct object_ref {
    const entity_info* entity = nullptr;
    std::int64_t row_id = 0;
    bool operator==(const object_ref&) const = default;
};

// An unsigned 64-bit constant (Gmail ids), kept apart from signed numbers.
struct u64 {
    std::uint64_t v = 0;
    bool operator==(const u64&) const = default;
};

struct constant;
using constant_list = std::vector<constant>;
struct constant {
    std::variant<std::monostate, std::int64_t, u64, double, std::string, date, object_ref,
                 constant_list>
        v;
    constant() = default;
    constant(std::nullptr_t) {}
    template <class I>
    requires std::is_integral_v<I> constant(I i) : v(static_cast<std::int64_t>(i)) {}
    constant(u64 x) : v(x) {}
    constant(double d) : v(d) {}
    constant(std::string s) : v(std::move(s)) {}
    constant(const char* s) : v(std::string(s)) {}
    constant(date d) : v(d) {}
    constant(object_ref r) : v(r) {}
    constant(const object& o);
    template <class T>
    requires std::is_base_of_v<object, T> constant(const std::shared_ptr<T>& o) {
        if (o) v = object_ref{&o->entity(), o->row_id()};
    }
    constant(constant_list l) : v(std::move(l)) {}
};

enum class comparison_op { eq, ne, lt, le, gt, ge, in, contains_cd, any_eq };

struct predicate_node;

class predicate {
  public:
    predicate();  // TRUEPREDICATE: matches every row
    static predicate always();
    static predicate never();

    static predicate compare(std::string key_path, comparison_op op, constant value);
    // key_path names a to-many relationship; compares its number of rows.
    static predicate count(std::string key_path, comparison_op op, std::int64_t n);
    static predicate all_of(std::vector<predicate> parts);
    static predicate any_of(std::vector<predicate> parts);
    static predicate negate(predicate p);

    bool is_true() const;
    std::string text() const;
    const predicate_node& node() const { return *node_; }

  private:
    explicit predicate(std::shared_ptr<const predicate_node> n) : node_(std::move(n)) {}
    std::shared_ptr<const predicate_node> node_;
};

predicate operator&&(predicate a, predicate b);
predicate operator||(predicate a, predicate b);
predicate operator!(predicate a);

// key("accountType") != 1 && key("alias") == 0
class key {
  public:
    explicit key(std::string path) : path_(std::move(path)) {}
    predicate operator==(constant c) const { return cmp(comparison_op::eq, std::move(c)); }
    predicate operator!=(constant c) const { return cmp(comparison_op::ne, std::move(c)); }
    predicate operator<(constant c) const { return cmp(comparison_op::lt, std::move(c)); }
    predicate operator<=(constant c) const { return cmp(comparison_op::le, std::move(c)); }
    predicate operator>(constant c) const { return cmp(comparison_op::gt, std::move(c)); }
    predicate operator>=(constant c) const { return cmp(comparison_op::ge, std::move(c)); }
    predicate in(constant_list values) const {
        return cmp(comparison_op::in, constant(std::move(values)));
    }
    // Case- and diacritic-insensitive substring match; the text is literal.
    predicate contains_cd(std::string text) const {
        return cmp(comparison_op::contains_cd, constant(std::move(text)));
    }
    // A to-many relationship holds the object.
    predicate has(constant object) const { return cmp(comparison_op::any_eq, std::move(object)); }
    // The number of rows of a to-many relationship.
    class counter {
      public:
        explicit counter(std::string p) : path_(std::move(p)) {}
        predicate operator==(std::int64_t n) const { return c(comparison_op::eq, n); }
        predicate operator!=(std::int64_t n) const { return c(comparison_op::ne, n); }
        predicate operator<(std::int64_t n) const { return c(comparison_op::lt, n); }
        predicate operator<=(std::int64_t n) const { return c(comparison_op::le, n); }
        predicate operator>(std::int64_t n) const { return c(comparison_op::gt, n); }
        predicate operator>=(std::int64_t n) const { return c(comparison_op::ge, n); }

      private:
        predicate c(comparison_op op, std::int64_t n) const {
            return predicate::count(path_, op, n);
        }
        std::string path_;
    };
    counter count() const { return counter(path_); }

  private:
    predicate cmp(comparison_op op, constant c) const {
        return predicate::compare(path_, op, std::move(c));
    }
    std::string path_;
};

struct predicate_node {
    enum class kind { truth, falsity, compare, count, all, any, negate } k = kind::truth;
    std::string key_path;
    comparison_op op = comparison_op::eq;
    constant value;
    std::vector<predicate> children;
};

struct sort_descriptor {
    std::string key_path;
    bool ascending = true;
};

struct fetch_request {
    std::string entity;
    predicate where;
    std::vector<sort_descriptor> sort;
    std::int64_t limit = 0;  // 0: no limit
    std::int64_t offset = 0;
    // Fetch rows of exactly this entity, not of its sub-entities.
    bool exclude_sub_entities = false;
    std::string text() const;  // for logs and tests
};

// The SQL of a fetch: the statement text and the values to bind, in order.
struct compiled_query {
    std::string sql;
    std::vector<value> bindings;
};

// sort_keys: the row id, then the value of each sort descriptor.
enum class query_shape { rows, row_ids, count, sort_keys };

// A to-one key path prefix the request reads through, and the table it
// reaches: a change of a row there can change the request's result.
struct path_dependency {
    std::string prefix;
    const table_info* table = nullptr;
};
std::vector<path_dependency> path_dependencies(const model& m, const fetch_request& request);

// Throws std::logic_error for a key path the model does not know.
compiled_query compile(const model& m, const fetch_request& request, query_shape shape);

// The case- and diacritic-folded form CONTAINS[cd] compares (also registered
// as the SQL function kova_fold on every connection of a stack).
std::string fold_text(std::string_view text);

}  // namespace platform::entity
