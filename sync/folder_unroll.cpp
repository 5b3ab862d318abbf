/*
 * Turns a folder, or a folder type, into the real folders that have to be refreshed. A folder of a
 * real account stands for itself, while one of the all-accounts entry stands for the folder of its
 * type in each enabled account. Rows are looked up again in the caller's transaction, and most
 * results leave as snapshots that later steps can carry beyond it. The same helpers supply the
 * accounts and label ids for the folder list and the counters.
 */
#include "sync/folder_unroll.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "google/sign_in_refusals.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

namespace {

bool is_all_accounts_entry(const VKOAccount& account) {
    return account.accountType() == raw_value(account_type::all);
}

// An account whose sign-in Gmail refused is left out of the refreshes, folder
// lists and counters until it signs in again: each would be refused alike.
bool sign_in_refused(const VKOAccount& account) {
    // An account without a mail address cannot be looked up among the refusals and counts as not
    // refused.
    auto mail = account.mail();
    return mail && VKOSignInRefusals::refused(*mail);
}

}  // namespace

std::vector<std::shared_ptr<VKOAccount>> VKOFolderUnroll::enabled_accounts(
    platform::entity::transaction& tx) {
    auto clauses = VKOAccountQueryUtility::account_clauses(false, account_type::none,
                                                           account_state::enabled, false);
    std::vector<std::shared_ptr<VKOAccount>> out;
    for (auto& row : tx.fetch(clauses.request)) {
        auto account = std::static_pointer_cast<VKOAccount>(row);
        // Refusals are not part of the fetch request, so they are filtered out here, row by row.
        // The order of the fetch is kept.
        if (!sign_in_refused(*account)) out.push_back(std::move(account));
    }
    return out;
}

VKOAccountShadowList VKOFolderUnroll::enabled_account_shadows(platform::entity::transaction& tx) {
    VKOAccountShadowList out;
    for (auto& account : enabled_accounts(tx))
        out.push_back(std::make_shared<VKOAccountShadow>(account));
    return out;
}

VKOFolderShadowList VKOFolderUnroll::unroll_folders_type(folder_type type,
                                                         const std::shared_ptr<VKOAccount>& account,
                                                         platform::entity::transaction& tx) {
    auto found = existing_in(tx, account);
    // A null account, one no longer stored and the all-accounts entry all fall through to every
    // enabled account below.
    if (found && !is_all_accounts_entry(*found)) {
        // The state is checked here because this path bypasses enabled_accounts. A disabled
        // account gives an empty list and a warning, not an error.
        if (found->accountState() != raw_value(account_state::enabled)) {
            log_warn("unroll_folders_type disabled account");
            return {};
        }
        return unroll_type_in_accounts({found}, type);
    }
    return unroll_type_in_accounts(enabled_accounts(tx), type);
}

VKOFolderShadowList VKOFolderUnroll::unroll_folders(const std::shared_ptr<VKOFolder>& folder,
                                                    platform::entity::transaction& tx) {
    auto found = existing_in(tx, folder);
    auto account = found ? found->account() : nullptr;
    // A folder that is gone and a folder without an account end in the same missing_folder error.
    if (!account) throw VKOError(data_error::missing_folder);
    // A real folder is returned whatever its account's state or sign-in refusal, unlike in
    // unroll_folders_type, which checks both.
    if (!is_all_accounts_entry(*account)) return {std::make_shared<VKOFolderShadow>(found)};
    auto type = folder_type_from_raw(found->folderType());
    if (!type) {
        log_warn("unroll_folders missing folder type");
        return {};
    }
    return unroll_type_in_accounts(enabled_accounts(tx), *type);
}

// Gives at most one folder per account, in account order, and skips accounts that have none of
// this type. The refusal is tested here as well because unroll_folders_type may pass in a single
// account that did not come from enabled_accounts.
VKOFolderShadowList VKOFolderUnroll::unroll_type_in_accounts(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts, folder_type type) {
    VKOFolderShadowList out;
    for (auto& account : accounts)
        if (auto folder = VKOAccountFolderUtility::folder_of_type(*account, type);
            folder && !sign_in_refused(*account))
            out.push_back(std::make_shared<VKOFolderShadow>(folder));
    return out;
}

// Differs from unroll_folders in two ways: a stored folder without an account fails with
// missing_account, and types are compared as raw values, so a type unknown to the enum can still
// match.
VKOFolderShadowList VKOFolderUnroll::unroll_folder(const std::shared_ptr<VKOFolder>& folder,
                                                   platform::entity::transaction& tx) {
    auto found = existing_in(tx, folder);
    if (!found) throw VKOError(data_error::missing_folder);
    auto account = found->account();
    if (account && !is_all_accounts_entry(*account))
        return {std::make_shared<VKOFolderShadow>(found)};
    if (!account) throw VKOError(data_error::missing_account);
    VKOFolderShadowList out;
    for (auto& same : same_type_folders(enabled_accounts(tx), *found))
        out.push_back(std::make_shared<VKOFolderShadow>(same));
    return out;
}

std::vector<std::shared_ptr<VKOFolder>> VKOFolderUnroll::same_type_folders(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts, const VKOFolder& folder) {
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (auto& account : accounts)
        for (auto& candidate : account->folders())
            if (candidate->folderType() == folder.folderType()) {
                out.push_back(candidate);
                // Stops at the account's first match: two matching folders in one account and one
                // in another give two results, not three.
                break;
            }
    return out;
}

// Folders without a label id are dropped, so positions in the result need not line up with
// `types`.
std::vector<std::string> VKOFolderUnroll::label_ids_of_types(const std::vector<folder_type>& types,
                                                             const VKOAccount& account) {
    std::vector<std::string> out;
    for (auto& folder : folders_of_types(types, account))
        if (auto id = folder->gmailLabelId()) out.push_back(*id);
    return out;
}

// The result follows the order of `types`, not the account's folder order. A type listed twice
// gives its folder twice, and a type without a folder is skipped.
std::vector<std::shared_ptr<VKOFolder>> VKOFolderUnroll::folders_of_types(
    const std::vector<folder_type>& types, const VKOAccount& account) {
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (auto type : types)
        if (auto folder = VKOAccountFolderUtility::folder_of_type(account, type))
            out.push_back(folder);
    return out;
}

VKOFolderShadowList VKOUnrollFolderMultipleUtilityOperation::data(
    platform::entity::transaction& tx) {
    // A type wins over a folder when both are set. With neither set the result is an empty list,
    // so a following step sees no folders instead of an error.
    if (folder_typez)
        return VKOFolderUnroll::unroll_folders_type(*folder_typez, folder_type_account, tx);
    if (folder) return VKOFolderUnroll::unroll_folders(folder, tx);
    return {};
}

VKOFolderShadowList VKOUnrollFolderUtilityOperation::data(platform::entity::transaction& tx) {
    return VKOFolderUnroll::unroll_folder(folder, tx);
}
