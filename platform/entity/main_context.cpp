/*
 * Carries commit notices from the stack's listener to the main thread and turns them into observer
 * calls. The listener appends a change set to a queue under a mutex and posts a cycle to the main
 * queue. The cycle opens a read transaction, compares its commit number with the queued ones,
 * merges those it covers and refreshes the loaded objects before observers run. Listener and
 * posted cycles hold the context weakly, so they do nothing once it is gone. A process-wide slot
 * keeps one shared instance for the current default stack.
 */
#include "platform/entity/main_context.h"

#include <algorithm>
#include <unordered_map>

#include "platform/dispatch/queue.h"
#include "platform/entity/sqlite.h"

namespace platform::entity {

// Folds the sets in the order given, which must be commit order. A deletion overrides what came
// before and drops its keys, an insertion stays one through later updates, and updates unite their
// keys. Row 7 updated with key a in commit 4 and key b in commit 5 gives one update with both keys
// and sequence 5.
change_set merge_changes(const std::vector<change_set>& sets) {
    change_set out;
    // Keyed by table, not entity, because entities of one hierarchy share a table and its row ids.
    // The value is an index into out, which stays valid while out grows; a pointer would not.
    std::unordered_map<const table_info*, std::unordered_map<std::int64_t, std::size_t>> at;
    for (auto& set : sets) {
        out.sequence = std::max(out.sequence, set.sequence);
        for (auto& n : set) {
            auto& slot = at[n.entity->table];
            auto it = slot.find(n.row_id);
            if (it == slot.end()) {
                slot.emplace(n.row_id, out.size());
                out.push_back(n);
                continue;
            }
            auto& m = out[it->second];
            using K = change_notice::kind;
            if (n.k == K::deleted) {
                m.k = K::deleted;
                m.keys.clear();
            } else if (m.k == K::updated) {
                for (auto& k : n.keys) {
                    if (std::find(m.keys.begin(), m.keys.end(), k) == m.keys.end())
                        m.keys.push_back(k);
                }
            }
        }
    }
    return out;
}

std::shared_ptr<main_context> main_context::create(std::shared_ptr<stack> s) {
    auto self = std::shared_ptr<main_context>(new main_context(std::move(s)));
    std::weak_ptr<main_context> weak = self;
    // Registered before the commit number is read: a commit falling between the two is queued and
    // later dropped by its number, where the opposite order would lose it.
    self->listener_ = self->stack_->add_commit_listener([weak](const change_set& changes) {
        if (auto me = weak.lock()) me->queue(changes);
    });
    // Commits before this point are already visible to every read.
    self->applied_ = self->snapshot_sequence();
    return self;
}

namespace {

struct shared_slot {
    std::mutex m;
    std::weak_ptr<stack> made_for;
    std::shared_ptr<main_context> instance;
};

shared_slot& slot() {
    static shared_slot s;
    return s;
}

}  // namespace

std::shared_ptr<main_context> main_context::shared() {
    auto& sl = slot();
    std::lock_guard lock(sl.m);
    auto s = stack::default_stack();
    if (!s) return nullptr;
    // A changed default stack makes the kept instance stale, so it is replaced.
    if (!sl.instance || sl.made_for.lock() != s) {
        sl.instance = create(s);
        sl.made_for = s;
    }
    return sl.instance;
}

void main_context::release_shared() {
    auto& sl = slot();
    std::lock_guard lock(sl.m);
    sl.instance.reset();
    sl.made_for.reset();
}

main_context::main_context(std::shared_ptr<stack> s)
    : stack_(std::move(s)),
      connection_(stack_->open_read_connection()),
      context_(std::make_unique<context>(stack_->data_model(), *connection_,
                                         context::access::read_only)) {}

main_context::~main_context() {
    stack_->remove_commit_listener(listener_);
    // Goes while the connection it refers to is still open, ahead of the members that destruction
    // would otherwise take first.
    context_.reset();
}

void main_context::release_memory() {
    connection_->release_memory();
}

void release_store_memory(std::function<void()> done) {
    platform::main_queue().async([done = std::move(done)] {
        auto finish = [done] {
            if (done) platform::global_queue().async(done);
        };
        // Runs on the main thread, where the reading connection is used. With no store the work is
        // skipped, but done still runs.
        auto s = stack::default_stack();
        if (!s || !s->has_store()) return finish();
        if (auto context = main_context::shared()) context->release_memory();
        s->release_memory(finish);
    });
}

subscription main_context::add_observer(observer o) {
    return observers_.add(std::move(o));
}

std::int64_t main_context::snapshot_sequence() {
    auto s = connection_->cached("SELECT Z_SEQ FROM Z_COMMIT");
    return s->step() ? s->column_int(0) : 0;
}

void main_context::queue(const change_set& changes) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(changes);
    }
    post();
}

void main_context::post_if_pending() {
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_.empty()) return;
    }
    post();
}

void main_context::post() {
    std::weak_ptr<main_context> weak = weak_from_this();
    platform::main_queue().async([weak] {
        if (auto me = weak.lock()) me->apply();
    });
}

namespace {
// A read transaction on the main connection: every read until it ends sees
// one commit.
class read_snapshot {
  public:
    explicit read_snapshot(connection& c) : c_(c) { c_.exec("BEGIN"); }
    read_snapshot(const read_snapshot&) = delete;
    read_snapshot& operator=(const read_snapshot&) = delete;
    ~read_snapshot() {
        try {
            c_.exec("COMMIT");
        } catch (const std::exception&) {
            // A read transaction has nothing to lose.
        }
    }

  private:
    connection& c_;
};
}  // namespace

void main_context::apply() {
    // An observer that runs the main loop gets no nested cycle; the notices
    // wait for the next one.
    if (in_cycle_) return;
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_.empty()) return;
    }
    auto self = shared_from_this();
    read_snapshot snapshot(*connection_);
    // A plain BEGIN in SQLite is deferred, so this first read is what fixes the snapshot; it must
    // precede the other reads of the cycle.
    std::int64_t seen = snapshot_sequence();
    std::vector<change_set> ready;
    {
        std::lock_guard lock(pending_mutex_);
        // With applied_ at 4, commits 5 and 6 queued and a snapshot at 7, last ends at 6 and
        // everything stays queued. With the snapshot at 6 and 5, 6 and 7 queued, 5 and 6 are taken
        // and 7 waits.
        auto before = applied_, last = applied_;
        for (auto& c : pending_) {
            if (c.sequence > seen) break;
            last = std::max(last, c.sequence);
        }
        // The snapshot holds a commit whose notices are still on their way:
        // their own cycle comes as soon as they arrive.
        if (last < seen) return;
        auto split = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const change_set& c) { return c.sequence > seen; });
        for (auto it = pending_.begin(); it != split; ++it) {
            // Commits older than this context are in every read already.
            if (it->sequence > before) ready.push_back(std::move(*it));
        }
        pending_.erase(pending_.begin(), split);
        applied_ = std::max(applied_, seen);
    }
    if (ready.empty()) return;
    auto changes = merge_changes(ready);
    in_cycle_ = true;
    // Also runs when an observer throws, and before the snapshot closes, being declared after it.
    // It posts again because a cycle that came up during this one returned at once and left its
    // notices queued.
    struct cycle_end {
        main_context& me;
        ~cycle_end() {
            me.deleted_.clear();
            me.in_cycle_ = false;
            me.post_if_pending();
        }
    } end{*this};
    // Refreshed before observers run, so the objects they hold no longer show values from before
    // the commits.
    deleted_ = context_->refresh(changes);
    observers_.for_each([&](const observer& o) { o(changes); });
}

std::shared_ptr<object> main_context::deleted_object(const entity_info& entity,
                                                     std::int64_t row_id) const {
    for (auto& o : deleted_) {
        if (o->row_id() == row_id && o->entity().table == entity.table) return o;
    }
    return nullptr;
}

}  // namespace platform::entity
