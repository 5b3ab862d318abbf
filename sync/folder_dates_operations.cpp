/*
 * Keeps three facts about a folder up to date: its newest and oldest message dates, the time of
 * its last listing, and its history id. Each operation finds the folder again from its snapshot in
 * its own transaction. The dates go to the row and also back into the snapshot, so whoever shares
 * the snapshot sees them without another fetch.
 */
#include "sync/folder_dates_operations.h"

#include "Core/error/errors.h"
#include "platform/entity/predicate.h"
#include "store/model/model.h"
#include "store/thread_utility.h"
#include "sync/folder_unroll.h"
#include "sync/history_operations.h"
#include "sync/refresh_info.h"

using platform::entity::key;

namespace {

// Throws missing_folder for a null shadow as well as for a folder no longer stored, so callers
// never get null.
std::shared_ptr<VKOFolder> stored_folder(const std::shared_ptr<VKOFolderShadow>& shadow,
                                         platform::entity::transaction& tx) {
    auto folder = shadow ? existing_in(tx, shadow->folder) : nullptr;
    if (!folder) throw VKOError(data_error::missing_folder);
    return folder;
}

// One indexed row, not the folder's whole index: the newest (or oldest)
// dated row of the folder.
std::optional<platform::entity::date> edge_date(platform::entity::transaction& tx,
                                                const std::shared_ptr<VKOFolder>& folder,
                                                bool newest) {
    // Rows without a date are filtered out, so no result means the folder has no dated row, not
    // that an undated row sorted first.
    auto row = tx.fetch_one<VKOThreadSort>(
        key("folder") == folder && key("internal_date") != nullptr, {{"internal_date", !newest}});
    return row ? row->internal_date() : std::nullopt;
}

}  // namespace

VKODateBounds VKOListMaxMinMessageDateFolderDataOperation::data(platform::entity::transaction& tx) {
    auto folder = stored_folder(folder_shadow, tx);
    // The stored counter decides here, not the index rows: at a total of 0 both dates are cleared
    // even if rows remain. The counters should therefore be refreshed before this runs.
    if (folder->gmailMessagesTotal() == 0) {
        if (folder->max_message_date()) folder->set_max_message_date(std::nullopt);
        if (folder->min_message_date()) folder->set_min_message_date(std::nullopt);
    } else {
        auto newest = edge_date(tx, folder, true);
        if (newest != folder->max_message_date()) folder->set_max_message_date(newest);
        if (folder->max_message_date()) {
            auto oldest = edge_date(tx, folder, false);
            if (oldest != folder->min_message_date()) folder->set_min_message_date(oldest);
        }
    }
    // Copied even when the row did not change, because the snapshot may hold older dates than the
    // row.
    folder_shadow->max_message_date = folder->max_message_date();
    folder_shadow->min_message_date = folder->min_message_date();
    return {folder->max_message_date(), folder->min_message_date()};
}

std::monostate VKOFolderListedDataOperation::data(platform::entity::transaction& tx) {
    stored_folder(folder_shadow, tx)->set_lastUpdate(std::chrono::system_clock::now());
    return {};
}

std::monostate VKOListHistoryMessageFolderDataOperation::data(platform::entity::transaction& tx) {
    auto folder = stored_folder(folder_shadow, tx);
    // Only a list that is present and empty stops here. With no message list as input the history
    // id is still raised.
    if (auto messages = previous_result_as<VKOMessageList>(); messages && messages->empty())
        return {};
    auto largest = VKOHistoryUpdateOperation::max_message_history_id(folder, std::nullopt, tx);
    // The larger value wins: 120 among the stored messages and 150 in max_history passes 150 on.
    if (refresh_info_result) largest = std::max(largest, refresh_info_result->max_history);
    VKOHistoryUpdateOperation::raise_history_id(*folder, largest);
    return {};
}
