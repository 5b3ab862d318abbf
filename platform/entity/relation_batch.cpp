/*
 * Reads one to-many relationship for many objects with a few chunked statements and answers later
 * lookups from memory. The constructor turns the objects into sorted owner ids, reads (owner,
 * target) pairs, fetches the targets through the context and groups them by owner. It then enters
 * itself in a per-thread list, which the static lookup searches and the destructor leaves again,
 * so a batch has to be destroyed on the thread that built it.
 */
#include "platform/entity/relation_batch.h"

#include <algorithm>
#include <utility>

#include "platform/entity/context.h"
#include "platform/entity/predicate.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

namespace {

// Ids per statement: far below SQLite's limit of bound values, and always
// the same number (the last chunk repeats an id), so each statement is
// prepared once and found again in the connection's cache.
constexpr std::size_t chunk_size = 256;

// Batches that finished loading, oldest first. The raw pointers stay valid because a batch can be
// neither copied nor moved and removes itself on destruction.
thread_local std::vector<const relation_batch*> living;

// Calls `each` with chunks of `ids`, each exactly chunk_size long.
template <class Each>
void in_chunks(const std::vector<std::int64_t>& ids, Each&& each) {
    for (std::size_t at = 0; at < ids.size(); at += chunk_size) {
        std::vector<std::int64_t> chunk(
            ids.begin() + std::ptrdiff_t(at),
            ids.begin() + std::ptrdiff_t(std::min(at + chunk_size, ids.size())));
        // 300 ids give chunks of 256 and 44, the second filled up with 212 copies of its first id.
        // A repeated id in an IN list returns no row twice.
        chunk.resize(chunk_size, chunk.front());
        each(chunk);
    }
}

std::string placeholders() {
    std::string out;
    for (std::size_t i = 0; i < chunk_size; ++i) out += i ? ", ?" : "?";
    return out;
}

// The (owner, target) row-id pairs of the relationship for the owners.
std::vector<std::pair<std::int64_t, std::int64_t>> pairs_of(
    context& c, const relationship_info& r, const std::vector<std::int64_t>& owners) {
    std::string sql;
    if (r.storage == relation_storage::join_table) {
        sql = "SELECT " + r.join_self_column + ", " + r.join_other_column + " FROM " +
              quote_identifier(r.join_table) + " WHERE " + r.join_self_column + " IN (" +
              placeholders() + ")";
    } else {
        // Without a join table the link is a column of the destination's table, named after the
        // inverse relationship, so the owner is read from the target's row.
        const auto fk = quote_identifier(r.inverse->name());
        sql = "SELECT " + fk + ", Z_PK FROM " + quote_identifier(r.destination->table->name) +
              " WHERE " + fk + " IN (" + placeholders() + ")";
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    in_chunks(owners, [&](const std::vector<std::int64_t>& chunk) {
        // The guard resets the statement at the end of each chunk, so the next chunk can bind it
        // again.
        auto s = c.db().cached(sql);
        for (std::size_t i = 0; i < chunk.size(); ++i) s->bind_int(int(i) + 1, chunk[i]);
        while (s->step()) pairs.emplace_back(s->column_int(0), s->column_int(1));
    });
    return pairs;
}

}  // namespace

relation_batch::relation_batch(context& c, const std::vector<std::shared_ptr<object>>& objects,
                               std::string_view relationship) {
    // A batch that returns early is never registered, so lookups do not see it.
    if (c.writable() || objects.empty() || !objects.front()) return;
    const auto& r = objects.front()->entity().relationship(relationship);
    if (!r.to_many() || r.storage == relation_storage::foreign_key) return;
    std::vector<std::int64_t> owners;
    owners.reserve(objects.size());
    for (const auto& o : objects)
        if (o && &o->entity().relationship(relationship) == &r) owners.push_back(o->row_id());
    // An owner listed twice could land in two chunks and collect its targets twice, so duplicates
    // go first.
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    if (owners.empty()) return;

    const auto pairs = pairs_of(c, r, owners);
    std::vector<std::int64_t> wanted;
    wanted.reserve(pairs.size());
    for (const auto& p : pairs) wanted.push_back(p.second);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The targets come through the context, so each is the context's one
    // object of its row.
    std::unordered_map<std::int64_t, std::shared_ptr<object>> by_id;
    by_id.reserve(wanted.size());
    if (!wanted.empty()) {
        in_chunks(wanted, [&](const std::vector<std::int64_t>& chunk) {
            constant_list ids(chunk.begin(), chunk.end());
            for (auto& o :
                 c.fetch(fetch_request{r.destination->name(), key("self").in(std::move(ids))}))
                by_id.emplace(o->row_id(), std::move(o));
        });
    }
    // Gives an owner without targets an empty list, which tells "read, and there are none" apart
    // from the null of "not read".
    for (auto id : owners) targets_[id];
    for (const auto& [owner, target] : pairs) {
        auto it = by_id.find(target);
        if (it != by_id.end()) targets_[owner].push_back(it->second);
    }
    // As the store answers one object's relationship: by the targets' row id.
    for (auto& [owner, list] : targets_)
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a->row_id() < b->row_id(); });
    // Registration comes last: if a read above throws, the destructor does not run, and an earlier
    // entry would dangle.
    context_ = &c;
    relationship_ = &r;
    living.push_back(this);
}

relation_batch::~relation_batch() {
    std::erase(living, this);
}

const std::vector<std::shared_ptr<object>>* relation_batch::find(const context& c,
                                                                 const relationship_info& r,
                                                                 std::int64_t row_id) {
    // Newest first; a batch of the same relationship that lacks the row does not end the search.
    // The pointer returned lives only as long as its batch.
    for (auto it = living.rbegin(); it != living.rend(); ++it) {
        const auto& batch = **it;
        if (batch.context_ != &c || batch.relationship_ != &r) continue;
        if (auto found = batch.targets_.find(row_id); found != batch.targets_.end())
            return &found->second;
    }
    return nullptr;
}

}  // namespace platform::entity
