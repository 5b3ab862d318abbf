/*
 * Keeps a single account row of type `all` and brings its folders in line with the
 * all_account_folders table. Folders are matched by type: an existing one is only renamed, a
 * missing one is built whole from its table row.
 */
#include "google/all_accounts.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"

using platform::entity::key;

std::shared_ptr<VKOAccount> VKOAllAccountCreateOperation::data(platform::entity::transaction& tx) {
    // Looked up by type, not by name, so a translated name never leads to a second entry.
    auto entry = tx.fetch_one<VKOAccount>(key("accountType") == ::raw_value(account_type::all));
    if (!entry) {
        entry = tx.insert<VKOAccount>();
        entry->set_mail("All");
        // Before every real account, which are numbered from 0.
        entry->set_order(-1);
        entry->set_name(platform::localized("All Accounts"));
        entry->set_accountType(::raw_value(account_type::all));
        entry->set_accountState(::raw_value(account_state::enabled));
    }
    // Renamed at every start, so that a change of language shows.
    entry->set_name(platform::localized("All Accounts"));

    for (auto& virtual_folder : all_account_folders) {
        auto name = platform::localized(virtual_folder.path);
        if (auto existing = VKOAccountFolderUtility::folder_of_type(*entry, virtual_folder.type)) {
            existing->set_name(name);
            continue;
        }
        auto folder = tx.insert<VKOFolder>();
        folder->set_account(entry);
        // The path keeps the untranslated table text, which is also the key for the localized
        // name.
        folder->set_path(std::string(virtual_folder.path));
        folder->set_name(name);
        if (virtual_folder.visible) folder->set_folder_visible(1);
        folder->set_folderType(::raw_value(virtual_folder.type));
        std::string label(virtual_folder.path);
        // "Inbox" gives the label id "INBOX". The unsigned char parameter matters because
        // std::toupper is undefined for negative values.
        std::transform(label.begin(), label.end(), label.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        folder->set_gmailLabelId(label);
    }
    return entry;
}
