/*
 * Builds predicate trees, prints them as text and compiles fetch requests into SQLite SELECT
 * statements with bound values. The factory functions hold nodes in shared pointers to const, so
 * copied and combined predicates share subtrees. compile() walks the tree and collects SQL, joins
 * and bindings together: key paths become column expressions over LEFT JOINs, and constants become
 * ? placeholders. Bindings must be appended in the order their placeholders appear in the final
 * statement. path_dependencies() follows the same key paths to list the related tables they pass
 * through, and fold_text() prepares text for searches that ignore case and accents.
 */
#include "platform/entity/predicate.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "platform/entity/object.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

// Keeps the object as its entity and row id, so the constant does not keep the object alive; the
// entity it points to must outlive the constant.
constant::constant(const object& o) : v(object_ref{&o.entity(), o.row_id()}) {}

namespace {
std::shared_ptr<const predicate_node> make_node(predicate_node n) {
    return std::make_shared<const predicate_node>(std::move(n));
}

const char* op_text(comparison_op op) {
    switch (op) {
        case comparison_op::eq:
        case comparison_op::any_eq:
            return "=";
        case comparison_op::ne:
            return "!=";
        case comparison_op::lt:
            return "<";
        case comparison_op::le:
            return "<=";
        case comparison_op::gt:
            return ">";
        case comparison_op::ge:
            return ">=";
        case comparison_op::in:
            return "IN";
        case comparison_op::contains_cd:
            return "CONTAINS[cd]";
    }
    return "?";
}

std::string constant_text(const constant& c) {
    struct visitor {
        std::string operator()(std::monostate) const { return "nil"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(u64 x) const { return std::to_string(x.v); }
        std::string operator()(double d) const {
            char buf[64];
            // 17 significant digits are enough to tell two different doubles apart; 0.1 prints as
            // 0.10000000000000001. A whole number such as 2.0 prints as 2, like an integer.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        std::string operator()(const std::string& s) const {
            std::string out = "\"";
            for (char ch : s) {
                if (ch == '"' || ch == '\\') out += '\\';
                out += ch;
            }
            return out + "\"";
        }
        std::string operator()(date d) const {
            return "CAST(" + std::to_string(encode_date(d)) + ", \"date_us\")";
        }
        std::string operator()(const object_ref& r) const {
            return r.entity ? r.entity->name() + "(" + std::to_string(r.row_id) + ")" : "nil";
        }
        std::string operator()(const constant_list& l) const {
            std::string out = "{";
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += constant_text(l[i]);
            }
            return out + "}";
        }
    };
    return std::visit(visitor{}, c.v);
}

// nested is set for the children of an AND or OR group, which makes an inner group bracket itself.
// The outermost group goes without, and so does the operand of NOT, which already gets brackets
// there. (a OR b) AND c therefore keeps its brackets, while a plain a AND b has none.
std::string node_text(const predicate_node& n, bool nested) {
    using K = predicate_node::kind;
    switch (n.k) {
        case K::truth:
            return "TRUEPREDICATE";
        case K::falsity:
            return "FALSEPREDICATE";
        case K::compare:
            return (n.op == comparison_op::any_eq ? "ANY " : "") + n.key_path + " " +
                   op_text(n.op) + " " + constant_text(n.value);
        case K::count:
            return n.key_path + ".@count " + op_text(n.op) + " " + constant_text(n.value);
        case K::negate:
            return "NOT (" + node_text(n.children[0].node(), false) + ")";
        case K::all:
        case K::any: {
            std::string out;
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                if (i) out += n.k == K::all ? " AND " : " OR ";
                out += node_text(n.children[i].node(), true);
            }
            return nested ? "(" + out + ")" : out;
        }
    }
    return {};
}
}  // namespace

// A default node serves as the true predicate: always() and an empty all_of() return it, and
// is_true() tests for its kind.
predicate::predicate() : node_(make_node({})) {}
predicate predicate::always() {
    return predicate();
}
predicate predicate::never() {
    predicate_node n;
    n.k = predicate_node::kind::falsity;
    return predicate(make_node(std::move(n)));
}

predicate predicate::compare(std::string key_path, comparison_op op, constant value) {
    predicate_node n;
    n.k = predicate_node::kind::compare;
    n.key_path = std::move(key_path);
    n.op = op;
    n.value = std::move(value);
    return predicate(make_node(std::move(n)));
}

predicate predicate::count(std::string key_path, comparison_op op, std::int64_t count) {
    predicate_node n;
    n.k = predicate_node::kind::count;
    n.key_path = std::move(key_path);
    n.op = op;
    n.value = count;
    return predicate(make_node(std::move(n)));
}

namespace {
predicate_node group(predicate_node::kind k, std::vector<predicate> parts) {
    predicate_node n;
    n.k = k;
    for (auto& p : parts) {
        // Flatten a AND (b AND c) into one list so the text has no needless brackets.
        if (p.node().k == k) {
            // One level is enough, because an inner group made here had its own nested groups
            // flattened already.
            for (auto& c : p.node().children) n.children.push_back(c);
        } else {
            n.children.push_back(std::move(p));
        }
    }
    return n;
}
}  // namespace

predicate predicate::all_of(std::vector<predicate> parts) {
    // True operands do not change an AND, so they are dropped first; what is left decides between
    // the true predicate, the single operand itself and a group. always() && p thus gives p with
    // no group around it.
    std::erase_if(parts, [](const predicate& p) { return p.is_true(); });
    if (parts.empty()) return predicate();
    if (parts.size() == 1) return parts[0];
    return predicate(make_node(group(predicate_node::kind::all, std::move(parts))));
}

predicate predicate::any_of(std::vector<predicate> parts) {
    // An OR of nothing is false, the counterpart of the empty all_of() being true. Operands that
    // are true or false stay in the group as they are.
    if (parts.empty()) return never();
    if (parts.size() == 1) return parts[0];
    return predicate(make_node(group(predicate_node::kind::any, std::move(parts))));
}

predicate predicate::negate(predicate p) {
    predicate_node n;
    n.k = predicate_node::kind::negate;
    n.children.push_back(std::move(p));
    return predicate(make_node(std::move(n)));
}

bool predicate::is_true() const {
    return node_->k == predicate_node::kind::truth;
}
std::string predicate::text() const {
    return node_text(*node_, false);
}

predicate operator&&(predicate a, predicate b) {
    return predicate::all_of({a, b});
}
predicate operator||(predicate a, predicate b) {
    return predicate::any_of({a, b});
}
predicate operator!(predicate a) {
    return predicate::negate(std::move(a));
}

std::string fetch_request::text() const {
    std::string out = entity + " WHERE " + where.text();
    for (std::size_t i = 0; i < sort.size(); ++i) {
        out +=
            (i ? ", " : " ORDER BY ") + sort[i].key_path + (sort[i].ascending ? " ASC" : " DESC");
    }
    if (limit) out += " LIMIT " + std::to_string(limit);
    if (offset) out += " OFFSET " + std::to_string(offset);
    return out;
}

std::string fold_text(std::string_view text) {
    // ASCII has no marks and folds to lower case: most addresses and names
    // take this path, which a search runs once per row.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string result(text);
        for (char& c : result)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // Without the normalizer, or if normalizing fails, the text comes back unchanged, case
    // included, instead of an error.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed = nfd->normalize(in, status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString out;
    // After decomposition an accent is a character of its own: é arrives as e plus U+0301, and
    // just the e is kept. The index moves by two UTF-16 units for characters beyond U+FFFF, so
    // surrogate pairs are not split.
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        out.append(c);
    }
    // Case folding can lengthen the text: ß becomes ss, so straße and STRASSE fold alike.
    out.foldCase();
    std::string result;
    out.toUTF8String(result);
    return result;
}

// ---- SQL compilation ----

namespace {

// State of one compilation. emit() returns the SQL of a node and, as side effects, appends to
// bindings and joins, so pieces must be emitted in the order they are placed in the statement.
// compile() initializes this as an aggregate, which ties it to the order of the fields.
struct compiler {
    const model& m;
    const entity_info& root;
    std::vector<value> bindings;
    std::string joins;
    std::map<std::string, std::string> join_alias;  // path prefix -> alias
    int next_alias = 1;

    // A resolved key path: the alias of the table holding the last step and
    // the SQL of its value, with the attribute type (or a relationship).
    struct resolved {
        std::string sql;
        const entity_info* entity = nullptr;
        attribute_type type = attribute_type::int64;
        const relationship_info* relationship = nullptr;
        std::string alias;  // alias of the owner of the last step
    };

    static std::vector<std::string> split(const std::string& path) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (true) {
            auto dot = path.find('.', start);
            // For the last part dot is npos, and substr cuts the oversized length at the end of
            // the string. a.b gives a and b; a path without a dot gives one part, so the result is
            // never empty.
            parts.push_back(path.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return parts;
    }

    // Joins the to-one steps of a path; returns the alias of the last table.
    std::string follow(const entity_info*& entity, const std::vector<std::string>& parts,
                       std::size_t count) {
        // entity is advanced along with the alias, so on return both describe the table reached
        // after count steps; with count 0 they remain t0 and the entity passed in.
        std::string alias = "t0";
        std::string prefix;
        for (std::size_t i = 0; i < count; ++i) {
            auto& rel = entity->relationship(parts[i]);
            if (rel.to_many()) {
                throw std::logic_error("to-many step inside key path: " + parts[i]);
            }
            prefix += parts[i] + ".";
            // A prefix joined before reuses its alias. For conditions on a.b and a.c the prefix
            // "a." is joined once, as j1, and both columns are read from it.
            auto it = join_alias.find(prefix);
            if (it == join_alias.end()) {
                std::string a = "j" + std::to_string(next_alias++);
                auto& dest = *rel.destination->table;
                // LEFT JOIN keeps a row whose relationship is empty, with NULL in the joined
                // columns; an inner join would drop it even where another branch of an OR matches.
                // With foreign-key storage the key is in the current table, otherwise the
                // destination holds it in the inverse's column.
                if (rel.storage == relation_storage::foreign_key) {
                    joins += " LEFT JOIN " + quote_identifier(dest.name) + " " + a + " ON " + a +
                             ".Z_PK = " + alias + "." + quote_identifier(rel.name());
                } else {
                    joins += " LEFT JOIN " + quote_identifier(dest.name) + " " + a + " ON " + a +
                             "." + quote_identifier(rel.inverse->name()) + " = " + alias + ".Z_PK";
                }
                it = join_alias.emplace(prefix, a).first;
            }
            alias = it->second;
            entity = rel.destination;
        }
        return alias;
    }

    resolved resolve(const std::string& path) {
        auto parts = split(path);
        const entity_info* entity = &root;
        resolved r;
        // Follows the steps before the last one, which may be an attribute, self or a
        // relationship, looked up in that order.
        r.alias = follow(entity, parts, parts.size() - 1);
        r.entity = entity;
        const std::string& last = parts.back();
        if (auto it = entity->attribute_columns.find(last); it != entity->attribute_columns.end()) {
            r.type = entity->table->columns[it->second].type;
            r.sql = r.alias + "." + quote_identifier(last);
            return r;
        }
        if (last == "self") {
            r.sql = r.alias + ".Z_PK";
            return r;
        }
        auto& rel = entity->relationship(last);
        r.relationship = &rel;
        if (!rel.to_many()) {
            if (rel.storage == relation_storage::foreign_key) {
                r.sql = r.alias + "." + quote_identifier(last);
            } else {
                // The key sits on the other side, so reading it takes a join of the last step too.
                // The walk restarts at the root, and the steps joined above are found again by
                // prefix.
                const entity_info* from_root = &root;
                r.sql = follow(from_root, parts, parts.size()) + ".Z_PK";
            }
        }
        return r;
    }

    // Converts a constant to the stored form of the column it is compared with, since both sides
    // must use the same encoding. An integer 3 is bound as 3.0 against a real column and goes
    // through encode_u64 against a uint64 column.
    void bind(const constant& c, attribute_type type) {
        struct visitor {
            attribute_type type;
            value operator()(std::monostate) const { return {}; }
            value operator()(std::int64_t i) const {
                if (type == attribute_type::uint64)
                    return encode_u64(static_cast<std::uint64_t>(i));
                if (type == attribute_type::real) return static_cast<double>(i);
                return i;
            }
            value operator()(u64 x) const { return encode_u64(x.v); }
            value operator()(double d) const { return d; }
            value operator()(const std::string& s) const { return s; }
            value operator()(date d) const { return encode_date(d); }
            value operator()(const object_ref& r) const { return r.row_id; }
            value operator()(const constant_list&) const {
                throw std::logic_error("list constant outside IN");
            }
        };
        bindings.push_back(std::visit(visitor{type}, c.v));
    }

    static const char* sql_op(comparison_op op) {
        switch (op) {
            case comparison_op::eq:
                return " = ";
            case comparison_op::ne:
                return " != ";
            case comparison_op::lt:
                return " < ";
            case comparison_op::le:
                return " <= ";
            case comparison_op::gt:
                return " > ";
            case comparison_op::ge:
                return " >= ";
            default:
                return " = ";
        }
    }

    // The rows of a to-many relationship of the row under alias.
    std::string to_many_rows(const relationship_info& rel, const std::string& alias,
                             const std::string& select) {
        // The result ends inside its WHERE clause, which lets emit_compare append another AND
        // condition. The unaliased columns belong to the inner table; the outer row is reached
        // through alias.
        auto& dest = *rel.destination;
        if (rel.storage == relation_storage::join_table) {
            return "SELECT " + select + " FROM " + quote_identifier(rel.join_table) + " WHERE " +
                   rel.join_self_column + " = " + alias + ".Z_PK";
        }
        std::string sql = "SELECT " + select + " FROM " + quote_identifier(dest.table->name) +
                          " WHERE " + quote_identifier(rel.inverse->name()) + " = " + alias +
                          ".Z_PK";
        return sql;
    }

    std::string emit(const predicate_node& n) {
        using K = predicate_node::kind;
        switch (n.k) {
            case K::truth:
                return "1";
            case K::falsity:
                return "0";
            case K::negate:
                // A comparison with a missing value is false, not unknown, so
                // its negation keeps rows without a value (as != does).
                return "NOT IFNULL(" + emit(n.children[0].node()) + ", 0)";
            case K::all:
            case K::any: {
                // The brackets are needed even at the top, since compile() may put the type filter
                // and an AND in front: without them, filter AND a OR b would let through rows of
                // other entities that match b.
                std::string out = "(";
                for (std::size_t i = 0; i < n.children.size(); ++i) {
                    if (i) out += n.k == K::all ? " AND " : " OR ";
                    out += emit(n.children[i].node());
                }
                return out + ")";
            }
            case K::count: {
                auto r = resolve(n.key_path);
                if (!r.relationship || !r.relationship->to_many()) {
                    throw std::logic_error("@count of a key that is not to-many: " + n.key_path);
                }
                // A row with nothing related counts 0 rather than NULL, so a comparison with 0
                // finds it.
                bind(n.value, attribute_type::int64);
                return "(" + to_many_rows(*r.relationship, r.alias, "COUNT(*)") + ")" +
                       sql_op(n.op) + "?";
            }
            case K::compare:
                return emit_compare(n);
        }
        return "0";
    }

    std::string emit_compare(const predicate_node& n) {
        auto r = resolve(n.key_path);
        if (r.relationship && r.relationship->to_many()) {
            // any_eq is the one operator accepted on a to-many key: it asks whether some related
            // row has the given id. The id is matched in the join table's other column, or against
            // the destination's own Z_PK when there is no join table.
            if (n.op != comparison_op::any_eq) {
                throw std::logic_error("comparison on a to-many key: " + n.key_path);
            }
            bind(n.value, attribute_type::int64);
            auto& rel = *r.relationship;
            std::string other = rel.storage == relation_storage::join_table ? rel.join_other_column
                                                                            : std::string("Z_PK");
            return "EXISTS (" + to_many_rows(rel, r.alias, "1") + " AND " + other + " = ?)";
        }
        if (n.op == comparison_op::in) {
            auto* list = std::get_if<constant_list>(&n.value.v);
            // IN with an empty list, or with a constant that is not a list, matches nothing. A
            // list of three values gives IN (?, ?, ?) with three bindings in list order.
            if (!list || list->empty()) return "0";
            std::string out = r.sql + " IN (";
            for (std::size_t i = 0; i < list->size(); ++i) {
                out += i ? ", ?" : "?";
                bind((*list)[i], r.type);
            }
            return out + ")";
        }
        if (n.op == comparison_op::contains_cd) {
            auto* text = std::get_if<std::string>(&n.value.v);
            if (!text) return "0";
            // A needle of nothing but marks folds away: it matches nothing,
            // as an empty one does.
            auto folded = fold_text(*text);
            if (folded.empty()) return "0";
            // The needle is folded once here, so the SQL function receives it ready. That function
            // is not built into SQLite and must be registered on the connection that runs the
            // query.
            bindings.emplace_back(std::move(folded));
            return "kova_contains_cd(" + r.sql + ", ?)";
        }
        // An SQL comparison with NULL does not yield true, so nil becomes IS NULL or IS NOT NULL.
        // With the ordering operators nil matches nothing.
        if (std::holds_alternative<std::monostate>(n.value.v)) {
            if (n.op == comparison_op::eq || n.op == comparison_op::any_eq)
                return r.sql + " IS NULL";
            if (n.op == comparison_op::ne) return r.sql + " IS NOT NULL";
            return "0";
        }
        bind(n.value, r.type);
        if (n.op == comparison_op::ne) {
            // As the object store does: a missing value differs from every value.
            return "(" + r.sql + " IS NULL OR " + r.sql + " != ?)";
        }
        return r.sql + sql_op(n.op) + "?";
    }
};

}  // namespace

compiled_query compile(const model& m, const fetch_request& request, query_shape shape) {
    auto& entity = m.entity(request.entity);
    if (!entity.table) throw std::logic_error("fetch of abstract entity " + entity.name());
    compiler c{m, entity, {}, {}, {}, 1};
    // The filter is compiled first, so its bindings come before those of LIMIT and OFFSET added
    // below. The sort keys may add joins but no bindings.
    std::string where = c.emit(request.where.node());
    std::string order;
    for (auto& s : request.sort) {
        auto r = c.resolve(s.key_path);
        order += (order.empty() ? " ORDER BY " : ", ") + r.sql + (s.ascending ? " ASC" : " DESC");
    }
    // Rows equal in every key follow the row id, in the direction of the last
    // key, so that an index over the keys also serves the tie-break.
    bool last_descending = !request.sort.empty() && !request.sort.back().ascending;
    if (shape != query_shape::count) {
        // Sorting by a descending gives ORDER BY t0.a DESC, t0.Z_PK DESC; without sort keys rows
        // come in ascending row id.
        order += (order.empty() ? " ORDER BY t0.Z_PK" : ", t0.Z_PK") +
                 std::string(last_descending ? " DESC" : "");
    }

    auto& table = *entity.table;
    std::string select;
    if (shape == query_shape::sort_keys) {
        select = "t0.Z_PK";
        for (auto& s : request.sort) select += ", " + c.resolve(s.key_path).sql;
    } else if (shape == query_shape::count) {
        select = "COUNT(*)";
    } else if (shape == query_shape::row_ids) {
        select = "t0.Z_PK";
    } else {
        select = "t0.Z_PK, t0.Z_ENT";
        for (auto& col : table.columns) select += ", t0." + quote_identifier(col.name);
    }
    std::string type_filter;
    bool has_subs = entity.codes.size() > 1;
    // A table may hold rows of several entities. Its root entity goes without a filter unless
    // sub-entities exist and are excluded. For a sub-entity with codes 3 and 4 the filter is
    // t0.Z_ENT IN (3, 4), or just its own code when sub-entities are excluded.
    if (entity.table->root != &entity || (request.exclude_sub_entities && has_subs)) {
        type_filter = "t0.Z_ENT IN (";
        if (request.exclude_sub_entities) {
            type_filter += std::to_string(entity.code());
        } else {
            for (std::size_t i = 0; i < entity.codes.size(); ++i) {
                type_filter += (i ? ", " : "") + std::to_string(entity.codes[i]);
            }
        }
        type_filter += ") AND ";
    }
    compiled_query q;
    q.sql = "SELECT " + select + " FROM " + quote_identifier(table.name) + " t0" + c.joins +
            " WHERE " + type_filter + where;
    if (shape != query_shape::count) {
        q.sql += order;
        if (request.limit > 0 || request.offset > 0) {
            q.sql += " LIMIT ? OFFSET ?";
            // SQLite accepts OFFSET only as part of LIMIT, so an offset alone is paired with -1,
            // which means no limit.
            c.bindings.emplace_back(request.limit > 0 ? request.limit : std::int64_t{-1});
            c.bindings.emplace_back(request.offset);
        }
    }
    q.bindings = std::move(c.bindings);
    return q;
}

namespace {
void collect_paths(const predicate_node& n, std::vector<std::string>& out) {
    if (!n.key_path.empty()) out.push_back(n.key_path);
    for (auto& c : n.children) collect_paths(c.node(), out);
}
}  // namespace

// Lists the relationship steps that the filter and sort paths pass through, each prefix once with
// the table it leads to. a.b.c yields a and a.b; the last step yields nothing, so a path without a
// dot adds no entry.
std::vector<path_dependency> path_dependencies(const model& m, const fetch_request& request) {
    std::vector<std::string> paths;
    collect_paths(request.where.node(), paths);
    for (auto& s : request.sort) paths.push_back(s.key_path);
    std::vector<path_dependency> out;
    for (auto& path : paths) {
        const entity_info* e = &m.entity(request.entity);
        std::string prefix;
        std::size_t start = 0;
        while (true) {
            auto dot = path.find('.', start);
            if (dot == std::string::npos) break;
            auto step = path.substr(start, dot - start);
            auto& rel = e->relationship(step);
            prefix += (prefix.empty() ? "" : ".") + step;
            e = rel.destination;
            bool known = false;
            for (auto& d : out) known = known || d.prefix == prefix;
            if (!known) out.push_back({prefix, e->table});
            start = dot + 1;
        }
    }
    return out;
}

}  // namespace platform::entity
