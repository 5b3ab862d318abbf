#include "actions/action_undo_operation.h"

#include <algorithm>
#include <set>

#include "Core/logging/log.h"
#include "actions/action_pending_operations.h"
#include "actions/superseded_actions.h"
#include "platform/entity/predicate.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/shadow/action_shadow.h"
#include "store/sort_thread_utility.h"

using platform::entity::key;
using platform::entity::transaction;

namespace {

void stop_for_good(VKOAction& row, std::vector<std::shared_ptr<VKOThread>>& threads) {
    row.set_action_no_run(1);
    for (auto& thread : row.action_threads()) threads.push_back(thread);
    for (auto& sub : row.sub_actions()) stop_for_good(*sub, threads);
}

// A command that will not run again no longer hides its threads, whichever
// of its rows took them out of a folder.
void give_up(VKOAction& root) {
    std::vector<std::shared_ptr<VKOThread>> threads;
    stop_for_good(root, threads);
    for (auto& thread : threads) VKOSortThreadUtility::apply_pending_actions(*thread);
}

}  // namespace

VKOActionShadowList VKOActionUndoOperation::data(transaction& tx) {
    auto row = VKOActionUtility::in_transaction(tx, action);
    if (!row) return {};
    if (undo && row->action_is_undoable() == 0)
        throw VKOError(action_error::action_is_not_undoable);
    if (!undo && row->action_is_redoable() == 0)
        throw VKOError(action_error::action_is_not_redoable);
    auto derived = VKOActionUtility::make_undo_redo_action(row, nullptr, undo, tx);
    return {std::make_shared<VKOActionShadow>(derived)};
}

VKOActionShadowList VKOResetPendingActionDataOperation::data(transaction& tx) {
    auto unfinished =
        key("action_run_state")
            .in({::raw_value(vko_action_run_state::running),
                 ::raw_value(vko_action_run_state::retryng),
                 ::raw_value(vko_action_run_state::created)}) &&
        key("updateDate") <
            platform::entity::date(std::chrono::floor<std::chrono::microseconds>(before));
    auto rows = tx.fetch<VKOAction>(unfinished, {{"updateDate", true}}, limit);

    std::vector<std::shared_ptr<VKOAction>> roots;
    std::set<std::int64_t> seen;
    for (auto& row : rows) {
        row->set_action_run_state(::raw_value(vko_action_run_state::failed));
        if (row->action_is_retryable() == 0 || row->action_retry() >= action_retry_limit)
            row->set_action_no_run(1);
        auto root = row;
        while (auto parent = root->parent_action()) root = parent;
        if (seen.insert(root->row_id()).second) roots.push_back(root);
    }

    VKOActionShadowList resumed;
    for (auto& root : roots) {
        // A command given after it, run before the crash or resumed beside
        // it, keeps the last word.
        yield_to_newer_actions(*root);
        // A crash the action itself causes must not repeat for ever: the
        // resumed run counts as a retry.
        if (root->action_no_run() == 1 || root->action_retry() >= action_retry_limit) {
            give_up(*root);
            continue;
        }
        // Refused again at once: it stays failed for the retry that follows
        // the user's sign-in, and the start counts no try.
        if (waits_for_sign_in(*root)) continue;
        try {
            auto shadow = std::make_shared<VKOActionShadow>(root);
            root->set_action_run_state(::raw_value(vko_action_run_state::retryng));
            count_retry(*root);
            resumed.push_back(shadow);
        } catch (const std::exception& e) {
            // A row that cannot be read back stays failed for the retry pass.
            ::log_error(std::string("reset_pending_actions ") + e.what());
        }
    }

    for (auto& draft :
         tx.fetch<VKOLocalMessage>(key("local_draft") == 1 && key("local_editing_draft") == 1))
        draft->set_local_editing_draft(0);
    for (auto& draft :
         tx.fetch<VKOLocalMessage>(key("local_draft") == 1 && key("local_deleted_draft") == 1))
        VKOMessageUtility::purge_local_deleted_draft(draft, tx);

    std::vector<VKOLocalMessageInfo> offline;
    for (auto& draft :
         tx.fetch<VKOLocalMessage>(key("local_draft") == 1 && key("local_deleted_draft") == 0 &&
                                   key("draft_is_online") == 0)) {
        // A send of the draft still to run is resumed above: uploaded as
        // well, the message would go out twice. A resumed upload may leave
        // the files out (an auto-save's does), so it does not count.
        if (std::ranges::any_of(draft->actions_draft(), [](const auto& a) {
                return a->action_type() == action_type_raw_value(vko_action_type::send_draft) &&
                       is_retryable_pending(*a);
            })) {
            ::log_verbose("local draft has a pending send, not resent");
            continue;
        }
        try {
            offline.push_back(VKOActionUtility::local_upload_info(draft));
        } catch (const VKOError& e) {
            ::log_verbose("cannot resend local draft " + e.localized_description());
        }
    }
    if (resend_draft && !offline.empty())
        tx.after_commit([resend = resend_draft, offline = std::move(offline)] {
            for (const auto& info : offline) resend(info);
        });
    return resumed;
}
