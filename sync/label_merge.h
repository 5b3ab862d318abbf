// Merging an account's users.labels.list answer into its folder rows.
// Labels and folders are matched by label id only (exact text); names,
// types and positions play no part. Every account also gets its all-mail
// folder, which no label stands for and which is never unlinked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/gmail_label.h"

namespace platform::entity {
class transaction;
}

class VKOAccount;
class VKOFolder;

class VKOLabelMerge {
  public:
    // "ALL MAIL": the path and label id of the all-mail folder.
    static constexpr const char* all_mail_label_id = "ALL MAIL";

    // Runs inside the transaction that opened `account`. True when a folder
    // was added, unlinked or updated. Unlinking only cuts the folder from the
    // account: the row, and what refers to it, stays. Logs "sync_folders
    // added A deleted D updated U" when something changed. Throws nothing of
    // its own.
    static bool sync_folders(const std::shared_ptr<VKOAccount>& account,
                             const std::vector<VKOGmailLabel>& labels,
                             platform::entity::transaction& tx);

    // The folders with a label id (other than the all-mail one) that no
    // label has.
    static std::vector<std::shared_ptr<VKOFolder>> folders_to_delete(
        const std::vector<std::shared_ptr<VKOFolder>>& folders,
        const std::vector<std::string>& label_ids);
    // The labels with an id that no folder has, in answer order.
    static std::vector<VKOGmailLabel> labels_to_add(
        const std::vector<VKOGmailLabel>& labels, const std::vector<std::string>& folder_label_ids);
    // The (folder, label) pairs whose path, text colour or background colour
    // differ, in answer order.
    static std::vector<std::pair<std::shared_ptr<VKOFolder>, VKOGmailLabel>> folders_to_update(
        const std::vector<VKOGmailLabel>& labels,
        const std::map<std::string, std::shared_ptr<VKOFolder>>& index);
    static std::vector<std::shared_ptr<VKOFolder>> folders_from_labels(
        const std::vector<VKOGmailLabel>& labels, const std::shared_ptr<VKOAccount>& account,
        platform::entity::transaction& tx);

    VKOLabelMerge() = delete;
};
