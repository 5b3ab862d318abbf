/*
 * Compares an account's folder rows with a list of Gmail labels and applies the difference inside
 * the caller's transaction. sync_folders first works out what to unlink, add and update, all
 * against the rows as they were, and only then writes. The three comparing functions change
 * nothing themselves. The all-mail folder is handled apart from them, since no label leads to it.
 */
#include "sync/label_merge.h"

#include <algorithm>
#include <set>

#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"
#include "sync/folder_utility.h"

// Folders without a label id are kept. An empty `label_ids` selects every other folder except
// all-mail, so callers must pass the complete list of labels, not a part of it.
std::vector<std::shared_ptr<VKOFolder>> VKOLabelMerge::folders_to_delete(
    const std::vector<std::shared_ptr<VKOFolder>>& folders,
    const std::vector<std::string>& label_ids) {
    std::set<std::string> ids(label_ids.begin(), label_ids.end());
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (auto& folder : folders) {
        auto id = folder->gmailLabelId();
        if (id && *id != all_mail_label_id && !ids.count(*id)) out.push_back(folder);
    }
    return out;
}

std::vector<VKOGmailLabel> VKOLabelMerge::labels_to_add(
    const std::vector<VKOGmailLabel>& labels, const std::vector<std::string>& folder_label_ids) {
    std::set<std::string> ids(folder_label_ids.begin(), folder_label_ids.end());
    std::vector<VKOGmailLabel> out;
    // The insert both tests and records the id, so a label listed twice is added once: with folder
    // A and labels B, B, A the result is a single B.
    for (const auto& label : labels)
        if (label.id && ids.insert(*label.id).second) out.push_back(label);
    return out;
}

std::vector<std::pair<std::shared_ptr<VKOFolder>, VKOGmailLabel>> VKOLabelMerge::folders_to_update(
    const std::vector<VKOGmailLabel>& labels,
    const std::map<std::string, std::shared_ptr<VKOFolder>>& index) {
    std::vector<std::pair<std::shared_ptr<VKOFolder>, VKOGmailLabel>> out;
    for (const auto& label : labels) {
        // Labels without an id cannot be matched, and those without a folder are left to
        // labels_to_add.
        if (!label.id) continue;
        auto it = index.find(*label.id);
        if (it == index.end()) continue;
        const auto& folder = it->second;
        // A label without colours compares as two empty values, so a folder that still has a
        // colour is reported and later cleared.
        auto text = label.color ? label.color->textColor : std::nullopt;
        auto background = label.color ? label.color->backgroundColor : std::nullopt;
        if (folder->path() != label.name || folder->folder_color() != text ||
            folder->folder_bg_color() != background)
            out.emplace_back(folder, label);
    }
    return out;
}

// Nothing is compared here; sync_folders passes only labels that labels_to_add has already
// filtered.
std::vector<std::shared_ptr<VKOFolder>> VKOLabelMerge::folders_from_labels(
    const std::vector<VKOGmailLabel>& labels, const std::shared_ptr<VKOAccount>& account,
    platform::entity::transaction& tx) {
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (const auto& label : labels)
        out.push_back(VKOFolderUtility::folder_from_label(account, label, tx));
    return out;
}

bool VKOLabelMerge::sync_folders(const std::shared_ptr<VKOAccount>& account,
                                 const std::vector<VKOGmailLabel>& labels,
                                 platform::entity::transaction& tx) {
    auto folders = account->folders();
    std::vector<std::string> label_ids;
    for (const auto& label : labels)
        if (label.id) label_ids.push_back(*label.id);
    auto to_delete = folders_to_delete(folders, label_ids);

    std::vector<std::string> folder_label_ids;
    std::map<std::string, std::shared_ptr<VKOFolder>> index;
    for (auto& folder : folders)
        if (auto id = folder->gmailLabelId()) {
            folder_label_ids.push_back(*id);
            // If two folders carry the same label id, the later one takes the entry and is the
            // only one updated.
            index[*id] = folder;
        }
    auto to_add = labels_to_add(labels, folder_label_ids);
    auto to_update = folders_to_update(labels, index);

    // Looked up by folder type, not by label id, so an existing all-mail folder is found whatever
    // its path or name.
    if (!VKOAccountFolderUtility::folder_of_type(*account, folder_type::all_mail)) {
        auto all_mail = tx.insert<VKOFolder>();
        all_mail->set_account(account);
        all_mail->set_path(std::string(all_mail_label_id));
        all_mail->set_name(platform::localized(all_mail_label_id));
        all_mail->set_folderType(raw_value(folder_type::all_mail));
        all_mail->set_folder_visible(1);
        // folders_to_delete spares exactly this id. Any other id that no label has would get the
        // folder unlinked at the next sync.
        all_mail->set_gmailLabelId(std::string(all_mail_label_id));
    }
    if (to_delete.empty() && to_add.empty() && to_update.empty()) return false;

    for (auto& [folder, label] : to_update) {
        // The path takes the label's name, the same pair folders_to_update compares, so an
        // unchanged label is not reported again next time.
        folder->set_path(label.name);
        folder->set_folder_color(label.color ? label.color->textColor : std::nullopt);
        folder->set_folder_bg_color(label.color ? label.color->backgroundColor : std::nullopt);
    }
    folders_from_labels(to_add, account, tx);
    for (auto& folder : to_delete) account->remove_folders(folder);
    log_verbose("sync_folders added " + std::to_string(to_add.size()) + " deleted " +
                std::to_string(to_delete.size()) + " updated " + std::to_string(to_update.size()));
    return true;
}
