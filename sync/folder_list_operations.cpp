/*
 * Lists the Gmail labels of each enabled account and merges them into its folder rows. The
 * accounts are read once as snapshots, then each gets its own chain of request, merge and optional
 * counters. Results are handed from step to step, so the merge must directly follow the request,
 * and the counters come last because they read label ids from the merged rows.
 */
#include "sync/folder_list_operations.h"

#include <typeindex>

#include "Core/error/errors.h"
#include "platform/google/gmail_queries.h"
#include "sync/folder_counters_operations.h"
#include "sync/gmail_label.h"
#include "sync/label_merge.h"

void VKOListMultipleFoldersOperation::execute() {
    auto accounts = std::make_shared<VKOUnrollEnabledAccountMultipleFoldersDataOperation>();
    auto lists = std::make_shared<VKOListMultipleFoldersConnOperation>();
    lists->calculate_counters = calculate_counters;
    run_children({accounts, lists}, chain_mode::op_last);
}

void VKOListMultipleFoldersConnOperation::execute() {
    auto accounts = previous_result_as<VKOAccountShadowList>();
    // A missing snapshot list is an error, whereas an empty one simply starts no account chain.
    if (!accounts) throw VKOError(data_error::missing_account);
    VKOOperationList lists;
    for (auto& account : *accounts) {
        auto list = std::make_shared<VKOListFoldersConnOperation>();
        list->account_shadow = account;
        list->calculate_counters = calculate_counters;
        // All three flags are cleared on each account's chain; otherwise one failed or cancelled
        // account would keep the accounts after it from being listed.
        list->error_interrupt_chain = false;
        list->cancel_interrupt_chain = false;
        list->propagate_error_to_parent = false;
        lists.push_back(list);
    }
    run_children(lists, chain_mode::op_map);
}

VKOAccountShadowList VKOUnrollEnabledAccountMultipleFoldersDataOperation::data(
    platform::entity::transaction& tx) {
    return VKOFolderUnroll::enabled_account_shadows(tx);
}

void VKOListFoldersConnOperation::execute() {
    auto list = std::make_shared<VKOListFoldersGmailOperation>();
    list->account_shadow = account_shadow;
    auto merge = std::make_shared<VKOListFoldersDataOperation>();
    merge->account_shadow = account_shadow;
    VKOOperationList steps{list, merge};
    if (calculate_counters) {
        auto counters = std::make_shared<VKOCountersFoldersConnOperation>();
        counters->account_shadow = account_shadow;
        steps.push_back(counters);
    }
    // The result is picked by class because the counters step, when present, comes after the merge
    // and has a bool result of its own. Callers need the merge's answer, whether a folder changed.
    run_children(steps, chain_mode::op_class, std::type_index(typeid(VKOListFoldersDataOperation)));
}

platform::rest_query_ptr VKOListFoldersGmailOperation::build_query() {
    return std::make_shared<platform::gmail_labels_list_query>();
}

bool VKOListFoldersDataOperation::data(platform::entity::transaction& tx) {
    auto input = previous_result_as<platform::rest_object_ptr>().value_or(nullptr);
    // An answer of another kind is treated as no answer, so it fails below with the same
    // missing_account as a vanished account.
    response = input && input->kind() == "gmail.users.labels.list" ? input : nullptr;
    // The account is looked up again because it may have been removed while the request was
    // running.
    auto account = account_shadow ? existing_in(tx, account_shadow->account) : nullptr;
    if (!account || !response) throw VKOError(data_error::missing_account);
    return VKOLabelMerge::sync_folders(account, VKOGmailLabel::list_from_json(response->json()),
                                       tx);
}
