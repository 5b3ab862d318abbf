#include "actions/superseded_actions.h"

#include <algorithm>
#include <set>

#include "store/model/model.h"
#include "store/pending_actions.h"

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

// Targets Gmail applied already count as done: a row left with nothing else
// has nothing to send.
void cancel_when_settled(VKOAction& row) {
    const auto threads = row.action_threads();
    const auto messages = row.action_messages();
    if (!std::ranges::all_of(threads, [&](const auto& t) { return has_settled(row, *t); }) ||
        !std::ranges::all_of(messages, [&](const auto& m) { return has_settled(row, *m); }))
        return;
    row.set_action_run_state(raw_value(vko_action_run_state::canceled));
    row.set_action_no_run(1);
}

}  // namespace

void supersede_failed_actions(VKOAction& newer) {
    const auto type = stored_action_type(newer.action_type());
    if (!changes_labels(type)) return;
    const auto labels = labels_changed(newer);
    // A target the older row settled already is kept, so that an undo of
    // that command still reverses it.
    auto gives_up = [&](const VKOAction& older, const auto& target) {
        return older.row_id() != newer.row_id() && waits_for_retry(older) &&
               !has_settled(older, target) && overlaps(older, type, labels);
    };
    auto give_up_message = [&](const std::shared_ptr<VKOMessage>& message) {
        for (auto& older : message->actions())
            if (gives_up(*older, *message)) {
                older->remove_action_messages(message);
                cancel_when_settled(*older);
            }
    };
    for (auto& thread : newer.action_threads()) {
        for (auto& older : thread->actions())
            if (gives_up(*older, *thread)) {
                older->remove_action_threads(thread);
                cancel_when_settled(*older);
            }
        for (auto& message : thread->messages()) give_up_message(message);
    }
    for (auto& message : newer.action_messages()) give_up_message(message);
}
