/*
 * Copies a folder row into a snapshot, checking for the account before the label id and building
 * the account's own snapshot only once both are present.
 */
#include "store/shadow/folder_shadow.h"

#include "Core/error/errors.h"
#include "store/model/model.h"

VKOFolderShadow::VKOFolderShadow(const std::shared_ptr<VKOFolder>& row)
    : path(row->path().value_or("")), folder(row) {
    folder_typez = stored_folder_type(row->folderType());
    auto owner = row->account();
    if (!owner) throw VKOError(data_error::missing_account);
    auto label = row->gmailLabelId();
    if (!label) throw VKOError(data_error::missing_identifier);
    gmail_label_id = *label;
    // A folder without a stored history id gets 0, so a reader of the snapshot cannot tell the two
    // apart.
    gmail_history_id = row->gmailHistoryId().value_or(0);
    account_shadow = std::make_shared<VKOAccountShadow>(owner);
    min_message_date = row->min_message_date();
    max_message_date = row->max_message_date();
}

std::string VKOFolderShadow::description() const {
    return "VKOFolderShadow path=" + path + " label=" + gmail_label_id +
           " account=" + account_shadow->zguid;
}
