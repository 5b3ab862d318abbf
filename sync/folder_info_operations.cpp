/*
 * Refreshes the counters of a folder by unrolling it into snapshots of real folders and running
 * one operation for each. Each of these fetches one label, writes its counters and recomputes the
 * all-accounts folder of that type, using the write-back and sum steps of the batch refresh.
 */
#include "sync/folder_info_operations.h"

#include "Core/error/errors.h"
#include "sync/folder_counters_operations.h"
#include "sync/label_merge.h"
#include "sync/label_operations.h"

platform::operation_queue& folder_info_queue() {
    // Never destroyed, like the other queues work may still reach at exit.
    static platform::operation_queue& queue = *new platform::operation_queue("info_folder_queue", 1);
    return queue;
}

void VKOFolderInfoConnOperation::execute() {
    auto unroll = std::make_shared<VKOUnrollFolderMultipleUtilityOperation>();
    unroll->folder = folder;
    auto counters = std::make_shared<VKOMultipleFolderInfoConnOperation>();
    run_children({unroll, counters}, chain_mode::op_last);
}

void VKOMultipleFolderInfoConnOperation::execute() {
    // A list set by the caller wins over the dependency's result.
    auto shadows = folders_shadow ? folders_shadow : previous_result_as<VKOFolderShadowList>();
    if (!shadows) throw VKOError(data_error::missing_folder);
    VKOOperationList singles;
    for (auto& shadow : *shadows) {
        auto single = std::make_shared<VKOSingleFolderInfoConnOperation>();
        single->folder_shadow = shadow;
        singles.push_back(single);
    }
    run_children(singles, chain_mode::op_reduce);
}

void VKOSingleFolderInfoConnOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    // The all-accounts entry must be unrolled first, as VKOFolderInfoConnOperation does. This line
    // reads through account_shadow, so a folder snapshot must carry one.
    if (folder_shadow->account_shadow->account_typex == account_type::all)
        throw VKOError(data_error::missing_account);
    // No children are started on this path, so the operation has to finish itself, with neither a
    // result nor an error.
    if (folder_shadow->gmail_label_id == VKOLabelMerge::all_mail_label_id) {
        finish({}, nullptr);
        return;
    }
    auto get = std::make_shared<VKOGetFolderGmailOperation>();
    get->folder_identifier = folder_shadow->gmail_label_id;
    get->account_shadow = folder_shadow->account_shadow;
    auto update = std::make_shared<VKOCountersFoldersUpdateDataOperation>();
    update->account_shadow = folder_shadow->account_shadow;
    auto sums = std::make_shared<VKOCountersFoldersUpdateAllAccountDataOperation>();
    // Limits the sums to this folder's type. An inbox unrolled over three accounts has its sum
    // recomputed three times, and the last one covers all three write-backs.
    sums->folders_type = std::vector<folder_type>{folder_shadow->folder_typez};
    run_children({get, update, sums}, chain_mode::op_none);
}
