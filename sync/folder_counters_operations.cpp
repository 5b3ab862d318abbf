/*
 * Copies Gmail's label counters into folder rows, then rebuilds the all-accounts sums from those
 * rows. One transaction collects label ids, a batch request fetches the labels, a second
 * transaction writes them back and a third adds them up. The first three steps hand their results
 * on through previous_result_as, while the sums read only stored rows, so they have to come after
 * the write-back. The write-back and the sums can also be chained without the other two, as the
 * single-folder refresh does.
 */
#include "sync/folder_counters_operations.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "google/gmail_utility.h"
#include "platform/google/gmail_queries.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "sync/folder_unroll.h"
#include "sync/folder_utility.h"
#include "sync/gmail_label.h"

// List order decides when two folders share a label id. A folder without a label id never matches,
// and no match gives null.
std::shared_ptr<VKOFolder> find_folder_by_label_id(
    const std::vector<std::shared_ptr<VKOFolder>>& folders, const std::string& label_id) {
    for (auto& folder : folders)
        if (folder->gmailLabelId() == label_id) return folder;
    return nullptr;
}

namespace {

// Looks the account up again inside this transaction. A null shadow and an account no longer found
// both throw missing_account, so callers can dereference the result unchecked.
std::shared_ptr<VKOAccount> account_of(const std::shared_ptr<VKOAccountShadow>& shadow,
                                       platform::entity::transaction& tx) {
    auto account = shadow ? existing_in(tx, shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    return account;
}

// Skips quietly what it cannot place: a label without an id, or one whose id matches no folder of
// the account. The other labels of the same batch are still written.
void write_label(const VKOAccount& account, const VKOGmailLabel& label) {
    if (!label.id) return;
    auto folders = account.folders();
    if (folders.empty()) {
        log_warn("missing folders");
        return;
    }
    if (auto folder = find_folder_by_label_id(folders, *label.id))
        VKOFolderUtility::update_counters(*folder, label);
}

}  // namespace

void VKOCountersFoldersConnOperation::execute() {
    auto ids = std::make_shared<VKOCountersElegibileFoldersDataOperation>();
    ids->folder_types = folder_types;
    ids->account_shadow = account_shadow;
    auto batch = std::make_shared<VKOFoldersInfoBatchGmailOperation>();
    batch->account_shadow = account_shadow;
    auto update = std::make_shared<VKOCountersFoldersUpdateDataOperation>();
    update->account_shadow = account_shadow;
    auto sums = std::make_shared<VKOCountersFoldersUpdateAllAccountDataOperation>();
    // The order matters: `sums` adds up the counters that `update` has just stored.
    run_children({ids, batch, update, sums}, chain_mode::op_last);
}

std::vector<std::string> VKOCountersElegibileFoldersDataOperation::data(
    platform::entity::transaction& tx) {
    auto account = account_of(account_shadow, tx);
    // A type the account has no folder for, or whose folder has no label id, adds nothing, so the
    // list can be shorter than the list of types.
    return VKOFolderUnroll::label_ids_of_types(
        folder_types.value_or(VKOFolderUtility::counter_folder_types()), *account);
}

platform::rest_query_ptr VKOFoldersInfoBatchGmailOperation::build_query() {
    auto ids = previous_result_as<std::vector<std::string>>();
    if (!ids) throw VKOError(data_error::missing_folders);
    // An empty list ends the chain here, so no batch without entries is ever sent.
    if (ids->empty()) throw VKOError(gmail_error::no_query);
    std::vector<platform::rest_query_ptr> gets;
    for (const auto& id : *ids)
        gets.push_back(std::make_shared<platform::gmail_labels_get_query>(id));
    return std::make_shared<platform::rest_batch_query>(platform::rest_api::gmail, std::move(gets));
}

std::monostate VKOCountersFoldersUpdateDataOperation::data(platform::entity::transaction& tx) {
    auto account = account_of(account_shadow, tx);
    auto input = previous_result_as<platform::rest_object_ptr>().value_or(nullptr);
    if (auto batch = std::dynamic_pointer_cast<const platform::batch_result>(input)) {
        // Errors are looked for before the first write. With five labels and one failed entry, the
        // error is rethrown and none of the other four is stored.
        auto errors = VKOGmailUtility::collect_all_batch_errors({batch}, 0, true);
        if (!errors.empty()) {
            log_warn("VKOCountersFoldersUpdateDataOperation batch error");
            std::rethrow_exception(errors.front().error());
        }
        for (const auto& success : VKOGmailUtility::batch_successes({batch}))
            if (success) write_label(*account, VKOGmailLabel::from_json(success->json()));
        return {};
    }
    // The answer to a single users.labels.get arrives here when a single folder is refreshed
    // without a batch.
    if (input && input->kind() == "gmail.users.labels.get") {
        write_label(*account, VKOGmailLabel::from_json(input->json()));
        return {};
    }
    // Reached with no input at all as well as with a REST object of another kind.
    throw VKOError(action_error::missing_action);
}

std::monostate VKOCountersFoldersUpdateAllAccountDataOperation::data(
    platform::entity::transaction& tx) {
    auto entry = VKOAccountQueryUtility::fetch_account_of_type(tx);
    if (!entry) return {};
    auto unified = folders_type ? VKOFolderUnroll::folders_of_types(*folders_type, *entry)
                                : VKOFolderUtility::counter_folders(*entry);
    if (unified.empty()) return {};
    // Accounts whose sign-in was refused are left out here too, so their stored counters drop out
    // of the sums.
    auto accounts = VKOFolderUnroll::enabled_accounts(tx);
    for (auto& sum : unified) {
        std::int64_t messages = 0, unread = 0, threads = 0, unread_threads = 0;
        for (auto& account : accounts) {
            auto folders = account->folders();
            if (folders.empty()) {
                log_warn("missing folders");
                continue;
            }
            // Only the first folder of the type counts for each account, hence the break. Two
            // accounts with 3 and 5 unread inbox messages give 8.
            for (auto& folder : folders) {
                if (folder->folderType() != sum->folderType()) continue;
                messages += folder->gmailMessagesTotal();
                unread += folder->gmailMessagesUnread();
                threads += folder->gmailThreadsTotal();
                unread_threads += folder->gmailThreadsUnread();
                break;
            }
        }
        // Written even when no account has a folder of this type; the four totals then become 0.
        sum->set_gmailMessagesTotal(messages);
        sum->set_gmailMessagesUnread(unread);
        sum->set_gmailThreadsTotal(threads);
        sum->set_gmailThreadsUnread(unread_threads);
    }
    return {};
}
