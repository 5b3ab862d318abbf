/*
 * Runs two steps in order: the request is unrolled into a folder list, then the second step reads
 * that list as its previous result and starts one child refresh per folder. The search and the two
 * flags travel on the second step, because the list hands over only folders.
 */
#include "sync/multi_refresh_operation.h"

#include "Core/error/errors.h"
#include "sync/folder_unroll.h"
#include "sync/refresh_folder_operations.h"

void VKOMultiRefreshFolderOperation::execute() {
    if (!multiple_refresh_info) throw VKOError(data_error::missing_multiple_refresh_info);
    const auto& request = *multiple_refresh_info;
    auto unroll = std::make_shared<VKOUnrollFolderMultipleUtilityOperation>();
    unroll->folder_typez = request.folder_type;
    unroll->folder_type_account = request.folder_type_account;
    unroll->folder = request.folder;
    auto refresh = std::make_shared<VKORefreshMultipleFolderShadowOperation>();
    refresh->search_info = request.search_info;
    refresh->load_more = request.load_more;
    refresh->resync = request.resync;
    run_children({unroll, refresh}, chain_mode::op_last);
}

void VKORefreshMultipleFolderShadowOperation::execute() {
    auto folders = previous_result_as<VKOFolderShadowList>();
    // Only an absent list is an error; an empty one passes and starts no refresh.
    if (!folders) throw VKOError(data_error::missing_folders);
    VKOOperationList refreshes;
    for (auto& folder : *folders) {
        auto single = std::make_shared<VKORefreshSingleFolderShadowOperation>();
        single->refresh_info =
            std::make_shared<VKORefreshInfo>(folder, load_more, resync, search_info);
        single->cancel_interrupt_chain = false;
        single->error_interrupt_chain = false;
        single->propagate_error_to_parent = false;
        refreshes.push_back(single);
    }
    // Unlike op_last above, this mode gathers the children's results into one list.
    run_children(refreshes, chain_mode::op_map);
}
