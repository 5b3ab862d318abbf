/*
 * Turns each commit on the main context into change notices for observers of a list or of one row.
 * For a list, on_commit reduces the change set to touched rows with changed_rows, re-places them
 * in the sorted ids with merged or reads the ids again, and report diffs old against new and
 * speaks through tell. A list that started with a first page also has a background read under way,
 * whose answer passes through rest_arrived and finish_partial. The ids, cached sort keys, partial
 * flag and job number belong to the main thread; the background part works on captured copies and
 * its own connection.
 */
#include "platform/entity/monitor.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/dispatch/queue.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

namespace {
// Integers and reals share a rank, so they compare by number and not by type: integer 2 sorts
// before real 2.5, and both sort before any text.
int type_rank(const value& v) {
    switch (v.index()) {
        case 0:
            return 0;  // NULL first, as SQLite orders
        case 1:
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 3;
    }
}

// Three-way comparison giving -1, 0 or 1. merged relies on it to order rows in memory as the
// fetched list is ordered, because its binary search works on ids that came from a query.
int compare_values(const value& a, const value& b) {
    int ra = type_rank(a), rb = type_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0:
            return 0;
        case 1: {
            if (a.index() == 1 && b.index() == 1) {
                auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
                return x < y ? -1 : (x > y ? 1 : 0);
            }
            // Reached when at least one side is a real; the integer side is widened so that both
            // compare as doubles.
            double x = a.index() == 1 ? static_cast<double>(std::get<std::int64_t>(a))
                                      : std::get<double>(a);
            double y = b.index() == 1 ? static_cast<double>(std::get<std::int64_t>(b))
                                      : std::get<double>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 2: {
            int c = std::get<std::string>(a).compare(std::get<std::string>(b));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default: {
            auto& x = std::get<blob>(a);
            auto& y = std::get<blob>(b);
            // Only the common length is compared first; on a tie the shorter blob sorts first, so
            // {1, 2} comes before {1, 2, 0}.
            int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
            if (c == 0) c = x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
}

// Decides whether a row that keeps its place is reported as updated. One attribute or to-one key
// is enough; names the table does not know are skipped, and an empty key list gives false.
bool shows_change(const table_info& t, const std::vector<std::string>& keys) {
    for (auto& k : keys) {
        int i = t.key(k);
        if (i < 0) continue;
        // Own attributes and to-one pointers; a to-many key alone is not shown.
        auto* r = t.keys[i].relationship;
        if (!r || !r->to_many()) return true;
    }
    return false;
}

// Longest increasing subsequence of `seq`; returns a flag per position.
std::vector<bool> increasing_run(const std::vector<std::int64_t>& seq) {
    // tails[n] is the position of the smallest value that ends an increasing run of length n + 1,
    // and prev links each position to the one before it in its run. For {2, 0, 1}, the 0 replaces
    // the 2 in tails and the 1 extends it, so walking back from the last tail flags positions 2
    // and 1.
    std::vector<std::size_t> tails, prev(seq.size(), SIZE_MAX);
    for (std::size_t i = 0; i < seq.size(); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                                   [&](std::size_t k, std::int64_t v) { return seq[k] < v; });
        if (it != tails.begin()) prev[i] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<bool> keep(seq.size(), false);
    if (tails.empty()) return keep;
    // SIZE_MAX in prev marks the start of a run and ends the walk.
    for (std::size_t k = tails.back(); k != SIZE_MAX; k = prev[k]) keep[k] = true;
    return keep;
}
// Runs `f` over `ids` in pieces of a few fixed sizes: a change set of any
// size stays under SQLite's limit on bound values, and the statements of
// the pieces stay few in the statement cache. The last piece repeats its
// last id to fill its size.
template <class F>
void for_each_piece(const std::vector<std::int64_t>& ids, F f) {
    // The smallest size that holds what is left is taken, or 512 when none does. Five ids make one
    // piece of 8 with the last id four times in all; 600 ids make two pieces of 512, the second
    // holding 88 different ids. Repeats do not matter to an IN test, and with no ids `f` is not
    // called.
    constexpr std::size_t sizes[] = {1, 8, 64, 512};
    for (std::size_t at = 0; at < ids.size();) {
        std::size_t left = ids.size() - at, size = sizes[0];
        for (auto n : sizes) {
            size = n;
            if (n >= left) break;
        }
        constant_list piece;
        piece.reserve(size);
        for (std::size_t i = 0; i < size; ++i)
            piece.emplace_back(ids[std::min(at + i, ids.size() - 1)]);
        f(std::move(piece));
        // Advances by the real ids used, not by the filled size.
        at += std::min(size, left);
    }
}
}  // namespace

list_monitor::list_monitor(std::shared_ptr<main_context> ctx, fetch_request request)
    : list_monitor(std::move(ctx), std::move(request), 0) {}

list_monitor::list_monitor(std::shared_ptr<main_context> ctx, fetch_request request,
                           std::int64_t first_page, background_reader reader)
    : ctx_(std::move(ctx)),
      request_(std::move(request)),
      entity_(&ctx_->data_model().entity(request_.entity)),
      dependencies_(path_dependencies(ctx_->data_model(), request_)),
      first_page_(std::max<std::int64_t>(first_page, 0)),
      reader_(std::move(reader)) {
    // The reader must be in place before fetch_first_page, which may start a background read at
    // once.
    if (!reader_) {
        reader_ = [](std::function<std::function<void()>()> read) {
            // read() is evaluated on the worker, as the argument of the inner async; only the
            // function it returns is queued for the main thread.
            platform::global_queue().async(
                [read = std::move(read)] { platform::main_queue().async(read()); });
        };
    }
    fetch_first_page();
    commits_ = ctx_->add_observer([this](const change_set& c) { on_commit(c); });
}

// Background answers and running tell calls hold their own reference to this flag, so they can
// still read it once the monitor is gone.
list_monitor::~list_monitor() {
    *alive_ = false;
}

subscription list_monitor::add_observer(list_monitor_observer* o) {
    return observers_.add(o);
}

// An observer may destroy this monitor from inside `f`. The flag is therefore copied to the stack
// first, the remaining observers are skipped once it turns false, and a false result obliges the
// caller to return without touching a member.
template <class F>
bool list_monitor::tell(F f) {
    auto alive = alive_;
    bool gone = false;
    observers_.for_each([&](list_monitor_observer* o) {
        if (gone) return;
        f(o);
        gone = !*alive;
    });
    return !gone;
}

std::vector<std::int64_t> list_monitor::fetch_ids() {
    return ctx_->objects().fetch_ids(request_);
}

void list_monitor::fetch_first_page() {
    partial_ = false;
    partial_changes_.clear();
    ++job_;  // an answer still on its way is for an older request
    // A request with its own limit or offset is read whole, whatever first page was asked for.
    if (first_page_ <= 0 || request_.limit > 0 || request_.offset > 0) {
        ids_ = fetch_ids();
        return;
    }
    auto page = request_;
    // With a first page of 50 this asks for 51 rows. If 51 come back there is a rest, and the
    // extra row is dropped; 50 or fewer are the whole list, and no background read starts.
    page.limit = first_page_ + 1;
    ids_ = ctx_->objects().fetch_ids(page);
    if (static_cast<std::int64_t>(ids_.size()) <= first_page_) return;
    ids_.pop_back();
    // Set before the read starts, because rest_arrived ignores an answer while the list is not
    // partial.
    partial_ = true;
    start_rest();
}

// The closure takes the request by value and shares ownership of the data stack, so the read needs
// nothing from the monitor. `this` is used only in the returned function, on the main thread and
// after the flag is checked.
void list_monitor::start_rest() {
    const auto job = job_;
    auto s = ctx_->data_stack().shared_from_this();
    auto alive = alive_;
    reader_([this, s, alive, job, request = request_]() -> std::function<void()> {
        std::vector<std::int64_t> ids;
        std::int64_t sequence = -1;
        try {
            auto c = s->open_read_connection();
            // The sequence and the rows come from one snapshot.
            c->exec("BEGIN");
            {
                // SQLite's plain BEGIN takes no snapshot until the first read, so this query fixes
                // the one the ids are read from. Without a row the sequence is 0, which is still a
                // valid answer; only a negative one means failure.
                auto q = c->cached("SELECT Z_SEQ FROM Z_COMMIT");
                sequence = q->step() ? q->column_int(0) : 0;
            }
            {
                context reader(s->data_model(), *c, context::access::read_only);
                ids = reader.fetch_ids(request);
            }
            c->exec("COMMIT");
        } catch (const std::exception& e) {
            // Also covers a failing COMMIT, where a sequence had already been read.
            sequence = -1;
            s->log(log_level::warn, std::string("list read in the background failed: ") + e.what());
        }
        return [this, alive, job, sequence, ids = std::move(ids)]() mutable {
            if (*alive) rest_arrived(job, std::move(ids), sequence);
        };
    });
}

void list_monitor::rest_arrived(std::uint64_t job, std::vector<std::int64_t> ids,
                                std::int64_t sequence) {
    // fetch_first_page and finish_partial both raise job_, so an answer overtaken by a refetch or
    // by complete_now is dropped here.
    if (job != job_ || !partial_) return;
    if (sequence < 0) {
        // The background read failed: read here instead.
        try {
            // If this fetch fails as well, the list stays partial with its first page, and a later
            // row_ids() or complete_now() tries again.
            complete_now();
        } catch (const std::exception& e) {
            ctx_->data_stack().log(log_level::error, std::string("list read failed: ") + e.what());
        }
        return;
    }
    // Commits the snapshot already held are in `ids`; the later ones are
    // applied to it as a change cycle would (again for a row both hold:
    // evaluating a row twice gives the same place).
    std::vector<change_set> later;
    for (auto& c : partial_changes_) {
        // With a snapshot at sequence 7 and kept commits 6, 7 and 8, only 8 is still to be
        // applied.
        if (c.sequence > sequence) later.push_back(std::move(c));
    }
    partial_changes_.clear();
    key_cache_.clear();
    if (!later.empty()) {
        auto changed = changed_rows(merge_changes(later));
        if (!changed.empty()) {
            // The touched rows are evaluated as they are now, not as of each commit, so one pass
            // over the merged change sets is enough. When merged finds no key for a row, the whole
            // list is read instead.
            auto m = merged(ids, changed);
            ids = m ? std::move(*m) : fetch_ids();
        }
    }
    finish_partial(std::move(ids));
}

void list_monitor::finish_partial(std::vector<std::int64_t> ids) {
    // Cleared before observers are told, so one that calls row_ids() or complete_now() from its
    // callback does not start a second completion.
    partial_ = false;
    ++job_;
    const auto shown = ids_.size();
    // A shown page {4, 9} and a full list {4, 9, 2} give list_did_extend with 2; a full list equal
    // to the page gives no notice; {4, 2, 9} breaks the prefix and becomes a refetch.
    if (ids.size() >= shown && std::equal(ids_.begin(), ids_.end(), ids.begin())) {
        ids_ = std::move(ids);
        if (ids_.size() > shown) {
            tell([&](list_monitor_observer* o) {
                o->list_did_extend(*this, static_cast<std::int64_t>(shown));
            });
        }
        return;
    }
    if (!tell([&](list_monitor_observer* o) { o->list_will_refetch(*this); })) return;
    ids_ = std::move(ids);
    tell([&](list_monitor_observer* o) { o->list_did_refetch(*this); });
}

void list_monitor::complete_now() {
    if (!partial_) return;
    // The fetch below reads the current rows, so the kept change sets have nothing left to add.
    // finish_partial then raises job_, which makes the background answer stale.
    partial_changes_.clear();
    finish_partial(fetch_ids());
}

// Returns a reference to the live list, whose contents later commits and refetches replace; a
// caller that needs the ids for longer must copy them.
const std::vector<std::int64_t>& list_monitor::row_ids() {
    complete_now();
    return ids_;
}

void list_monitor::set_request(fetch_request request) {
    request_ = std::move(request);
    // The entity and the path dependencies are derived from the request and must change with it:
    // changed_rows uses both to decide which notices concern the list.
    entity_ = &ctx_->data_model().entity(request_.entity);
    dependencies_ = path_dependencies(ctx_->data_model(), request_);
    refetch();
}

void list_monitor::refetch() {
    if (!tell([&](list_monitor_observer* o) { o->list_will_refetch(*this); })) return;
    // Cached keys are matched by position with request_.sort, so keys read under an earlier
    // request would be compared against the wrong sort terms. fetch_first_page may leave the list
    // partial again.
    key_cache_.clear();
    fetch_first_page();
    tell([&](list_monitor_observer* o) { o->list_did_refetch(*this); });
}

// Does not complete a partial list: an index beyond the first page gives none even if the full
// list has such a row.
std::shared_ptr<object> list_monitor::object_at(std::int64_t index) {
    if (index < 0 || index >= count()) return nullptr;
    return ctx_->objects().object_with_id(*entity_, ids_[static_cast<std::size_t>(index)]);
}

std::vector<std::shared_ptr<object>> list_monitor::objects() {
    complete_now();
    std::vector<std::shared_ptr<object>> out;
    out.reserve(ids_.size());
    for (auto id : ids_) {
        // Rows for which the context gives no object are left out, so the result can be shorter
        // than the id list and its positions need not match.
        if (auto o = ctx_->objects().object_with_id(*entity_, id)) out.push_back(std::move(o));
    }
    return out;
}

// Collects rows to evaluate again, whether or not they are in the list, since a change can also
// bring a row in. Their cached sort keys are dropped on the way, so that merged cannot place a row
// by an old key.
std::unordered_map<std::int64_t, list_monitor::change> list_monitor::changed_rows(
    const change_set& changes) {
    const table_info* own = entity_->table;
    std::unordered_map<std::int64_t, change> changed;
    std::unordered_map<std::string, std::vector<std::int64_t>> through;
    for (auto& n : changes) {
        // Entities of one hierarchy share a table, so the table alone is not enough: a row of a
        // sibling entity is passed over.
        if (n.entity->table == own && n.entity->is_kind_of(*entity_)) {
            auto& c = changed[n.row_id];
            c.deleted = c.deleted || n.k == change_notice::kind::deleted;
            c.updated =
                c.updated || (n.k == change_notice::kind::updated && shows_change(*own, n.keys));
            key_cache_.erase(n.row_id);
        }
        // A path may lead back into the list's own table (a parent row).
        for (auto& d : dependencies_) {
            if (d.table == n.entity->table) through[d.prefix].push_back(n.row_id);
        }
    }
    for (auto& [prefix, ids] : through) {
        // The rows that read through a changed row are evaluated again.
        for_each_piece(ids, [&](constant_list piece) {
            // Finds rows of the list's entity whose path `prefix` leads to a changed row. The
            // list's own condition is left out on purpose of the query, so rows that did not match
            // before are found too.
            fetch_request r{request_.entity, key(prefix).in(std::move(piece))};
            for (auto id : ctx_->objects().fetch_ids(r)) {
                // Keeps the flags of a row that also changed itself. A row reached only through a
                // path has both flags false: it may be inserted, moved or removed, but is not
                // reported as updated.
                changed.try_emplace(id);
                key_cache_.erase(id);
            }
        });
    }
    return changed;
}

void list_monitor::on_commit(const change_set& changes) {
    auto changed = changed_rows(changes);
    if (partial_) {
        // Only the first page is shown: it is read again, and the change
        // set kept for the rest still being read.
        partial_changes_.push_back(changes);
        if (changed.empty()) return;
        auto page = request_;
        // No extra row is needed now, as it is already known whether a rest is being read.
        page.limit = first_page_;
        auto old_ids = std::move(ids_);
        ids_ = ctx_->objects().fetch_ids(page);
        // The empty last argument makes report compare every row, because untouched rows can cross
        // the page's end: with a page of 3, deleting 2 from {1, 2, 3} may bring in 4, which no
        // change set names.
        report(old_ids, ids_, changed, {});
        return;
    }
    if (changed.empty()) return;
    // With a limit or offset, untouched rows can slide in or out of the window, which merged
    // cannot see; such lists are read again and diffed.
    if (request_.limit == 0 && request_.offset == 0) {
        if (auto m = merged(ids_, changed)) {
            auto old_ids = std::move(ids_);
            ids_ = std::move(*m);
            report(old_ids, ids_, changed, changed);
            return;
        }
    }
    refetch_and_report(changed);
}

void list_monitor::refetch_and_report(const std::unordered_map<std::int64_t, change>& changed) {
    key_cache_.clear();
    auto old_ids = std::move(ids_);
    ids_ = fetch_ids();
    report(old_ids, ids_, changed, {});
}

// Reads a row's sort values through the cache. The list's condition is not applied, so none means
// that the query found no such row. The pointer stays good while other keys are added, but not
// after its entry is erased or the cache cleared.
const std::vector<value>* list_monitor::sort_key(std::int64_t row_id) {
    auto it = key_cache_.find(row_id);
    if (it != key_cache_.end()) return &it->second;
    fetch_request r{request_.entity, key("self") == row_id, request_.sort};
    auto q = compile(ctx_->data_model(), r, query_shape::sort_keys);
    auto s = ctx_->objects().db().cached(q.sql);
    s->bind_all(q.bindings);
    if (!s->step()) return nullptr;
    std::vector<value> keys;
    for (std::size_t i = 0; i < request_.sort.size(); ++i) {
        // Column 0 holds the row id, so the sort values start at 1.
        keys.push_back(s->column_value(static_cast<int>(i) + 1));
    }
    return &(key_cache_[row_id] = std::move(keys));
}

// Takes every changed row out of `base`, then puts back those that still match, each at its sorted
// place. `base` must already be in the order that `less` defines, or the binary search finds wrong
// places.
std::optional<std::vector<std::int64_t>> list_monitor::merged(
    const std::vector<std::int64_t>& base,
    const std::unordered_map<std::int64_t, change>& changed) {
    // Which changed rows belong to the list now, with their sort keys.
    std::vector<std::int64_t> candidates;
    for (auto& [id, c] : changed) {
        if (!c.deleted) candidates.push_back(id);
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::pair<std::int64_t, std::vector<value>>> members;
    std::unordered_set<std::int64_t> member_ids;
    for_each_piece(candidates, [&](constant_list piece) {
        // A changed row that no longer meets the condition is not returned here; since it is also
        // dropped from `base`, it leaves the list.
        fetch_request r{request_.entity, request_.where && key("self").in(std::move(piece)),
                        request_.sort};
        r.exclude_sub_entities = request_.exclude_sub_entities;
        auto q = compile(ctx_->data_model(), r, query_shape::sort_keys);
        auto s = ctx_->objects().db().cached(q.sql);
        s->bind_all(q.bindings);
        while (s->step()) {
            auto id = s->column_int(0);
            if (!member_ids.insert(id).second) continue;
            std::vector<value> keys;
            for (std::size_t i = 0; i < request_.sort.size(); ++i) {
                keys.push_back(s->column_value(static_cast<int>(i) + 1));
            }
            key_cache_[id] = keys;
            members.emplace_back(id, std::move(keys));
        }
    });
    auto less = [&](std::int64_t a_id, const std::vector<value>& a, std::int64_t b_id,
                    const std::vector<value>& b) {
        for (std::size_t i = 0; i < request_.sort.size(); ++i) {
            int c = compare_values(a[i], b[i]);
            if (c != 0) return request_.sort[i].ascending ? c < 0 : c > 0;
        }
        // Equal keys are settled by row id, in the direction of the last sort term: under a
        // descending sort, rows 5 and 9 with equal values come out as 9, 5. Without sort terms the
        // order is by ascending id.
        bool last_descending = !request_.sort.empty() && !request_.sort.back().ascending;
        return last_descending ? a_id > b_id : a_id < b_id;
    };
    std::vector<std::int64_t> next;
    next.reserve(base.size() + members.size());
    for (auto id : base) {
        if (!changed.count(id)) next.push_back(id);
    }
    // Members in their own order, each placed after the last one placed: the
    // list stays sorted and each search covers what is left of it.
    std::sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
        return less(a.first, a.second, b.first, b.second);
    });
    std::vector<std::int64_t> out;
    out.reserve(next.size() + members.size());
    auto from = next.begin();
    bool consistent = true;
    for (auto& [id, keys] : members) {
        // Keys of unchanged rows are read only where the search looks, not for the whole list.
        // Sorted by id alone, rest {1, 4, 8} with members 3 and 6 copies 1, adds 3, copies 4, adds
        // 6, and the tail adds 8.
        auto pos =
            std::upper_bound(from, next.end(), id, [&](std::int64_t new_id, std::int64_t other) {
                const std::vector<value>* k = consistent ? sort_key(other) : nullptr;
                if (!k) {
                    // Returning true merely lets the search end; its position is thrown away and
                    // the caller falls back to a full fetch.
                    consistent = false;
                    return true;
                }
                return less(new_id, keys, other, *k);
            });
        if (!consistent) return std::nullopt;
        out.insert(out.end(), from, pos);
        out.push_back(id);
        from = pos;
    }
    out.insert(out.end(), from, next.end());
    return out;
}

// Sorts the differences into deleted, inserted, moved and updated rows, then tells observers in
// that order. An empty `only` means that any row may differ; otherwise rows outside it must have
// kept their relative order.
void list_monitor::report(const std::vector<std::int64_t>& old_ids,
                          const std::vector<std::int64_t>& new_ids,
                          const std::unordered_map<std::int64_t, change>& changed,
                          const std::unordered_map<std::int64_t, change>& only) {
    // Positions of the rows that may have moved: the changed ones when only
    // they can differ, else every row.
    bool all = only.empty();
    std::unordered_map<std::int64_t, std::int64_t> old_at, new_at;
    for (std::size_t i = 0; i < old_ids.size(); ++i) {
        if (all || only.count(old_ids[i])) old_at[old_ids[i]] = static_cast<std::int64_t>(i);
    }
    for (std::size_t i = 0; i < new_ids.size(); ++i) {
        if (all || only.count(new_ids[i])) new_at[new_ids[i]] = static_cast<std::int64_t>(i);
    }
    struct row {
        std::int64_t id, from = -1, to = -1;
    };
    std::vector<row> deleted, inserted, moved, updated;
    for (auto& [id, i] : old_at) {
        if (!new_at.count(id)) deleted.push_back({id, i, -1});
    }
    for (auto& [id, i] : new_at) {
        if (!old_at.count(id)) inserted.push_back({id, -1, i});
    }
    // Rows that may stay, in old order; those in the longest run of unchanged
    // order stay, the rest moved. When only changed rows can differ, a row may
    // stay only if as many unchanged rows precede it before and after.
    std::vector<row> kept;
    if (all) {
        for (auto id : old_ids) {
            auto it = new_at.find(id);
            if (it != new_at.end()) kept.push_back({id, old_at[id], it->second});
        }
    } else {
        // Positions count all rows, so the marks of changed rows before a place are subtracted to
        // leave the unchanged ones. From {1, 2, 3} to {2, 3} with 1 and 3 changed, row 3 has 2 - 1
        // = 1 before and 1 - 0 = 1 after, so it may stay although its index fell.
        std::vector<std::int64_t> olds, news;
        for (auto& [id, i] : old_at) olds.push_back(i);
        for (auto& [id, i] : new_at) news.push_back(i);
        std::sort(olds.begin(), olds.end());
        std::sort(news.begin(), news.end());
        auto unchanged_before = [](const std::vector<std::int64_t>& marks, std::int64_t i) {
            return i - (std::lower_bound(marks.begin(), marks.end(), i) - marks.begin());
        };
        for (auto& [id, i] : old_at) {
            auto it = new_at.find(id);
            if (it == new_at.end()) continue;
            if (unchanged_before(olds, i) == unchanged_before(news, it->second))
                kept.push_back({id, i, it->second});
            else
                moved.push_back({id, i, it->second});
        }
        // The hash map yields rows in no useful order, and the run below is meaningful only over
        // old positions in ascending order.
        std::sort(kept.begin(), kept.end(),
                  [](const row& a, const row& b) { return a.from < b.from; });
    }
    // New positions listed in old order: from {a, b, c} to {b, c, a} they are 2, 0, 1, so b and c
    // stay and only a is reported as moved.
    std::vector<std::int64_t> seq;
    for (auto& r : kept) seq.push_back(r.to);
    auto keep = increasing_run(seq);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        auto c = changed.find(kept[k].id);
        // A row gets one notice per cycle: if it both moved and changed its attributes, observers
        // hear only of the move.
        if (!keep[k])
            moved.push_back(kept[k]);
        else if (c != changed.end() && c->second.updated)
            updated.push_back(kept[k]);
    }
    // Without a visible difference, not even list_will_change is sent.
    if (deleted.empty() && inserted.empty() && moved.empty() && updated.empty()) return;
    auto by_from = [](const row& a, const row& b) { return a.from < b.from; };
    auto by_to = [](const row& a, const row& b) { return a.to < b.to; };
    std::sort(deleted.begin(), deleted.end(), by_from);
    std::sort(inserted.begin(), inserted.end(), by_to);
    std::sort(moved.begin(), moved.end(), by_from);
    std::sort(updated.begin(), updated.end(), by_from);
    // The context outlives this cycle even if an observer drops the monitor.
    auto ctx = ctx_;
    // Taken once, so the cycle keeps the entity it began with even if an observer calls
    // set_request meanwhile. The loops below read only the local row lists, not ids_.
    auto* entity = entity_;
    auto& objects = ctx->objects();
    if (!tell([&](list_monitor_observer* o) { o->list_will_change(*this); })) return;
    for (auto& r : deleted) {
        // A row may have left the list by no longer matching while it still exists in the store;
        // its object is then looked up by id.
        auto obj = ctx->deleted_object(*entity, r.id);
        if (!obj) obj = objects.object_with_id(*entity, r.id);
        if (!tell([&](list_monitor_observer* o) {
                o->object_deleted(*this, obj, r.id, {0, r.from});
            }))
            return;
    }
    for (auto& r : inserted) {
        auto obj = objects.object_with_id(*entity, r.id);
        if (!tell([&](list_monitor_observer* o) {
                o->object_inserted(*this, obj, r.id, {0, r.to});
            }))
            return;
    }
    for (auto& r : moved) {
        auto obj = objects.object_with_id(*entity, r.id);
        if (!tell([&](list_monitor_observer* o) {
                o->object_moved(*this, obj, r.id, {0, r.from}, {0, r.to});
            }))
            return;
    }
    for (auto& r : updated) {
        auto obj = objects.object_with_id(*entity, r.id);
        if (!tell([&](list_monitor_observer* o) {
                o->object_updated(*this, obj, r.id, {0, r.from});
            }))
            return;
    }
    tell([&](list_monitor_observer* o) { o->list_did_change(*this); });
}

// Table and row id are copied here and identify the row from then on, so matching a notice does
// not ask the object. The observer is a plain pointer and is not owned; with none, notices are
// dropped.
object_monitor::object_monitor(std::shared_ptr<main_context> ctx, const std::shared_ptr<object>& o,
                               object_monitor_observer* observer)
    : ctx_(std::move(ctx)),
      object_(o),
      table_(o->entity().table),
      row_id_(o->row_id()),
      observer_(observer) {
    commits_ = ctx_->add_observer([this](const change_set& changes) {
        for (auto& n : changes) {
            // A row id identifies a row only within its table, so both must match.
            if (n.entity->table != table_ || n.row_id != row_id_) continue;
            if (n.k == change_notice::kind::deleted) {
                if (observer_) observer_->object_deleted(row_id_);
            } else if (n.k == change_notice::kind::updated) {
                // Passes on the notice's keys unfiltered: unlike a list monitor, this one also
                // reports a change to a to-many relationship alone.
                if (observer_) observer_->object_updated(object_, n.keys);
            }
            return;  // one notice per row; the observer may have ended this monitor
        }
    });
}

}  // namespace platform::entity
