#include "actions/superseded_actions.h"

#include <algorithm>
#include <map>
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

// What overturns a trash or delete: its undo or anything else that takes
// the thread out of the trash, a move to another place (the inbox, a folder,
// spam), or a trash or delete of its own. A star, read state or label the
// user gives the thread meanwhile goes to Gmail beside it.
bool overturns_removal(const VKOAction& newer, vko_action_type newer_type) {
    switch (newer_type) {
        case vko_action_type::trash:
        case vko_action_type::delete_:
        case vko_action_type::move_to:
        case vko_action_type::move_to_inbox:
        case vko_action_type::mark_as_spam:
            return true;
        default:
            break;
    }
    return std::ranges::any_of(newer.action_folders_remove(), [](const auto& f) {
        return f->folderType() == raw_value(folder_type::trash);
    });
}

bool overlaps(const VKOAction& older, const VKOAction& newer) {
    auto type = stored_action_type(older.action_type());
    if (!changes_labels(type)) return false;
    const auto newer_type = stored_action_type(newer.action_type());
    if (takes_every_label(type)) return overturns_removal(newer, newer_type);
    if (takes_every_label(newer_type)) return true;
    const auto newer_labels = labels_changed(newer);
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
    return changes_labels(stored_action_type(newer.action_type())) && overlaps(older, newer);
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

std::set<std::int64_t> folders_added_later(const VKOAction& older, const VKOMessage& message) {
    auto rows = message.actions();
    if (auto thread = message.thread()) {
        auto more = thread->actions();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    // The newest later word on each folder: added (true) or removed.
    std::map<std::int64_t, std::pair<const VKOAction*, bool>> last;
    auto note = [&](const VKOAction& row, std::int64_t folder, bool added) {
        auto [it, fresh] = last.try_emplace(folder, &row, added);
        if (!fresh && made_after(row, *it->second.first)) it->second = {&row, added};
    };
    const auto done = raw_value(vko_action_run_state::done);
    for (auto& row : rows) {
        if (row->action_group() >= 1 || !made_after(*row, older) ||
            command_of(*row) == command_of(older) ||
            !changes_labels(stored_action_type(row->action_type())))
            continue;
        if (row->action_run_state() != done && !is_retryable_pending(*row)) continue;
        for (auto& f : row->action_folders_remove()) note(*row, f->row_id(), false);
        for (auto& f : row->action_folders_add()) note(*row, f->row_id(), true);
    }
    std::set<std::int64_t> out;
    for (auto& [folder, word] : last)
        if (word.second) out.insert(folder);
    return out;
}
