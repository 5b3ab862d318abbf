/*
 * Builds the request and result objects of a refresh and defines the process-wide limits. A
 * per-folder request takes its own copy of each limit when it is made, so a later change affects
 * only requests made after it.
 */
#include "sync/refresh_info.h"

#include "google/search_info.h"

// The initialisers run in the order the class declares its members, where folder comes before
// search_info. That order matters: the folder initialiser still reads the search_info argument,
// which the next one moves from.
VKOMultipleRefreshInfo::VKOMultipleRefreshInfo(std::shared_ptr<VKOFolder> folder,
                                               std::optional<::folder_type> folder_type,
                                               std::shared_ptr<VKOAccount> folder_type_account,
                                               std::optional<VKOSearchInfo> search_info,
                                               bool load_more, bool resync)
    : folder_type(folder_type),
      folder_type_account(std::move(folder_type_account)),
      folder(folder ? std::move(folder) : (search_info ? search_info->folder : nullptr)),
      search_info(std::move(search_info)),
      load_more(load_more),
      resync(resync) {}

// Constant-initialised, so the limits hold their values before any dynamic start-up code runs.
std::atomic<std::uint32_t> VKORefreshConfiguration::max_history_result{1000};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_history_gmail_fetch_results{100};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_history_id_span_for_reset{5};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_list_result{20};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_list_gmail_fetch_results{20};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_sync_result{200};
std::atomic<std::uint32_t> VKORefreshConfiguration::max_sync_gmail_fetch_results{200};

// If max_list_result goes from 20 to 50, a request already queued keeps 20. older_than_date stays
// absent here and has to be set before the request is queued.
VKORefreshInfo::VKORefreshInfo(std::shared_ptr<VKOFolderShadow> folder, bool load_more, bool resync,
                               std::optional<VKOSearchInfo> search_info)
    : refresh_info_folder(std::move(folder)),
      load_more(load_more),
      resync(resync),
      search_info(std::move(search_info)),
      max_history_result(VKORefreshConfiguration::max_history_result),
      max_history_gmail_fetch_results(VKORefreshConfiguration::max_history_gmail_fetch_results),
      max_history_id_span_for_reset(VKORefreshConfiguration::max_history_id_span_for_reset),
      max_list_result(VKORefreshConfiguration::max_list_result),
      max_list_gmail_fetch_results(VKORefreshConfiguration::max_list_gmail_fetch_results),
      max_sync_result(VKORefreshConfiguration::max_sync_result),
      max_sync_gmail_fetch_results(VKORefreshConfiguration::max_sync_gmail_fetch_results) {}

// Shares both pointers instead of copying what they point to, so dates written into the snapshot
// during the refresh show through the result as well.
VKORefreshFolderInfoResult::VKORefreshFolderInfoResult(
    std::shared_ptr<VKOFolderShadow> folder_shadow, std::shared_ptr<VKORefreshInfo> refresh_info)
    : folder_shadow(std::move(folder_shadow)), refresh_info(std::move(refresh_info)) {}
