/*
 * Removes day-old leftovers inside the caller's transaction, in two passes that are each capped by
 * `limit`. The first takes threads without folders and hands their visible messages to
 * delete_message. The second pages through ended top-level actions, picks those that finished()
 * accepts and removes them at the end. The folder look-up by label id stands apart from both.
 */
#include "store/cleanup.h"

#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/thread_utility.h"

using platform::entity::key;

namespace {

constexpr auto age = std::chrono::seconds(86'400);

// A failed command the retry pass would still take waits, however old.
bool finished(const VKOAction& action) {
    auto state = action.action_run_state();
    if (state == raw_value(vko_action_run_state::done) ||
        state == raw_value(vko_action_run_state::canceled))
        return true;
    return state == raw_value(vko_action_run_state::failed) && !may_still_run(action);
}

}  // namespace

std::monostate VKOCleanFolderlessMessagesActionDataOperation::data(
    platform::entity::transaction& tx) {
    auto cutoff = now() - age;
    auto threads = tx.fetch<VKOThread>(key("folders").count() == 0 && key("updateDate") <= cutoff,
                                       {{"updateDate", false}}, limit);
    for (auto& thread : threads)
        // A locally deleted draft stays, and keeps its thread with it.
        for (auto& m : VKOThreadUtility::visible_messages(*thread))
            VKOMessageUtility::delete_message(m, tx);

    cutoff = now() - age;
    auto candidates =
        key("action_has_parent") == 0 && key("updateDate") <= cutoff &&
        key("action_run_state")
            .in({::raw_value(vko_action_run_state::done), ::raw_value(vko_action_run_state::failed),
                 ::raw_value(vko_action_run_state::canceled)});
    std::vector<std::shared_ptr<VKOAction>> doomed;
    // The query cannot ask may_still_run, so a page may hold failed actions that must stay; paging
    // goes on until enough are found or the rows run out. With a limit of 100 and 40 such rows in
    // the first page, 60 are taken and the next page starts at offset 100.
    for (std::int64_t offset = 0; static_cast<std::int64_t>(doomed.size()) < limit;) {
        platform::entity::fetch_request page{
            VKOAction::entity_name, candidates, {{"updateDate", false}}, limit, offset};
        auto rows = tx.fetch(page);
        if (rows.empty()) break;
        offset += static_cast<std::int64_t>(rows.size());
        for (auto& row : rows) {
            auto action = std::static_pointer_cast<VKOAction>(row);
            if (finished(*action) && static_cast<std::int64_t>(doomed.size()) < limit)
                doomed.push_back(action);
        }
    }
    // Removal waits until the paging is over: rows deleted in between would shift the later ones,
    // and the next offset would skip some.
    for (auto& action : doomed) tx.remove(action);
    return {};
}

std::shared_ptr<VKOFolder> find_folder_by_label_id(
    const std::vector<std::shared_ptr<VKOFolder>>& folders, std::string_view label_id) {
    for (auto& f : folders) {
        // A folder without a label id never matches.
        auto id = f->gmailLabelId();
        if (id && *id == label_id) return f;
    }
    return nullptr;
}
