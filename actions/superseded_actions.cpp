#include "actions/superseded_actions.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/sort_thread_utility.h"

namespace {

bool changes_labels(vko_action_type type) {
    switch (type) {
        case vko_action_type::archive:
        case vko_action_type::mark_as_read:
        case vko_action_type::mark_as_unread:
        case vko_action_type::mark_as_starred:
        case vko_action_type::mark_as_unstarred:
        case vko_action_type::mark_as_spam:
        case vko_action_type::mark_as_unspam:
        case vko_action_type::modify_label:
        case vko_action_type::move_to:
        case vko_action_type::move_to_inbox:
        case vko_action_type::trash:
        case vko_action_type::delete_:
            return true;
        default:
            return false;
    }
}

bool takes_every_label(vko_action_type type) {
    return type == vko_action_type::trash || type == vko_action_type::delete_;
}

std::set<std::int64_t> labels_changed(const VKOAction& action) {
    std::set<std::int64_t> out;
    for (auto& f : action.action_folders_add()) out.insert(f->row_id());
    for (auto& f : action.action_folders_remove()) out.insert(f->row_id());
    return out;
}

bool overlaps(const VKOAction& older, vko_action_type newer_type,
              const std::set<std::int64_t>& newer_labels) {
    auto type = stored_action_type(older.action_type());
    if (!changes_labels(type)) return false;
    if (takes_every_label(type) || takes_every_label(newer_type)) return true;
    return std::ranges::any_of(labels_changed(older),
                               [&](auto id) { return newer_labels.count(id) > 0; });
}

bool waits_for_retry(const VKOAction& row) {
    const auto failed = raw_value(vko_action_run_state::failed);
    if (row.action_group() >= 1 || row.action_run_state() != failed || !is_retryable_pending(row))
        return false;
    auto top = row.parent_action();
    while (top && top->parent_action()) top = top->parent_action();
    return !top || top->action_run_state() == failed;
}

// The top-level row of the command the row belongs to.
std::int64_t command_of(const VKOAction& row) {
    auto id = row.row_id();
    for (auto up = row.parent_action(); up; up = up->parent_action()) id = up->row_id();
    return id;
}

// Later as the engine orders a batch, by creation date; rows are numbered
// in the order they are made, which settles a tie.
bool made_after(const VKOAction& newer, const VKOAction& older) {
    return std::pair(newer.createDate(), newer.row_id()) >
           std::pair(older.createDate(), older.row_id());
}

// The rows of one command never override each other (an unread thread's
// trash marks it read as well).
bool overrides(const VKOAction& newer, const VKOAction& older) {
    if (!made_after(newer, older) || command_of(newer) == command_of(older)) return false;
    const auto type = stored_action_type(newer.action_type());
    return changes_labels(type) && overlaps(older, type, labels_changed(newer));
}

// Targets Gmail applied already, or given up, count as done: a row left
// with nothing else has nothing to send.
bool cancel_when_settled(VKOAction& row) {
    const auto threads = row.action_threads();
    const auto messages = row.action_messages();
    if (!std::ranges::all_of(threads, [&](const auto& t) { return has_settled(row, *t); }) ||
        !std::ranges::all_of(messages, [&](const auto& m) { return has_settled(row, *m); }))
        return false;
    row.set_action_run_state(raw_value(vko_action_run_state::canceled));
    row.set_action_no_run(1);
    return true;
}

bool give_up(VKOAction& older, const std::shared_ptr<VKOThread>& thread) {
    older.add_action_settled_threads(thread);
    return cancel_when_settled(older);
}

bool give_up(VKOAction& older, const std::shared_ptr<VKOMessage>& message) {
    older.add_action_settled_messages(message);
    return cancel_when_settled(older);
}

struct yielded {
    std::vector<std::shared_ptr<VKOThread>> threads;
    bool cancelled = false;
};

void yield_row(VKOAction& older, yielded& out) {
    for (auto& sub : older.sub_actions()) yield_row(*sub, out);
    if (older.action_group() >= 1 || !is_retryable_pending(older) ||
        !changes_labels(stored_action_type(older.action_type())))
        return;
    auto overridden = [&](const std::vector<std::shared_ptr<VKOAction>>& rows) {
        return std::ranges::any_of(rows,
                                   [&](const auto& newer) { return overrides(*newer, older); });
    };
    for (auto& thread : older.action_threads())
        if (!has_settled(older, *thread) && overridden(thread->actions())) {
            out.cancelled |= give_up(older, thread);
            out.threads.push_back(thread);
        }
    for (auto& message : older.action_messages()) {
        if (has_settled(older, *message)) continue;
        auto thread = message->thread();
        if (overridden(message->actions()) || (thread && overridden(thread->actions()))) {
            out.cancelled |= give_up(older, message);
            if (thread) out.threads.push_back(thread);
        }
    }
}

}  // namespace

void supersede_failed_actions(VKOAction& newer) {
    if (!changes_labels(stored_action_type(newer.action_type()))) return;
    auto gives_up = [&](const VKOAction& older, const auto& target) {
        return waits_for_retry(older) && !has_settled(older, target) && overrides(newer, older);
    };
    auto give_up_message = [&](const std::shared_ptr<VKOMessage>& message) {
        for (auto& older : message->actions())
            if (gives_up(*older, *message)) give_up(*older, message);
    };
    for (auto& thread : newer.action_threads()) {
        for (auto& older : thread->actions())
            if (gives_up(*older, *thread)) give_up(*older, thread);
        for (auto& message : thread->messages()) give_up_message(message);
    }
    for (auto& message : newer.action_messages()) give_up_message(message);
}

void yield_to_newer_actions(VKOAction& older) {
    yielded out;
    yield_row(older, out);
    // A command whose every row gave way is over: the retry pass no longer
    // looks at it.
    if (out.cancelled && older.action_group() >= 1 && !older.parent_action() &&
        !may_still_run(older)) {
        older.set_action_run_state(raw_value(vko_action_run_state::canceled));
        older.set_action_no_run(1);
    }
    for (auto& thread : out.threads) VKOSortThreadUtility::apply_pending_actions(*thread);
}
