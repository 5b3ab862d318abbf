// The three request objects a refresh travels through, and the process-wide
// limits copied into each per-folder request.
//
// Whoever wants folders refreshed builds one VKOMultipleRefreshInfo; the
// multi-folder refresh unrolls it into folder snapshots and makes one
// VKORefreshInfo per folder; the refresh of that folder answers with one
// VKORefreshFolderInfoResult. A request is built on one thread and read on
// others: nobody changes it once it is queued, except the result object,
// which only the refresh of its own folder fills in, one step at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "google/search_info.h"
#include "store/model/enums.h"
#include "store/shadow/folder_shadow.h"
#include "store/thread_utility.h"

class VKOAccount;
class VKOFolder;

class VKOMultipleRefreshInfo {
  public:
    // The stored folder is `folder`, else the search's folder, else none.
    VKOMultipleRefreshInfo(std::shared_ptr<VKOFolder> folder,
                           std::optional<folder_type> folder_type,
                           std::shared_ptr<VKOAccount> folder_type_account,
                           std::optional<VKOSearchInfo> search_info, bool load_more, bool resync);

    // Absent when a single folder is meant.
    const std::optional<::folder_type> folder_type;
    // The account whose folder of `folder_type` is meant; none: every
    // enabled account.
    const std::shared_ptr<VKOAccount> folder_type_account;
    // A folder of the all-accounts entry stands for the same-type folder of
    // every enabled account.
    const std::shared_ptr<VKOFolder> folder;
    const std::optional<VKOSearchInfo> search_info;
    const bool load_more;
    const bool resync;
};

// Process-wide limits, read whenever a VKORefreshInfo is made. They start
// at their launch values (1000, 100, 5, 20, 20, 200, 200), so no request is
// ever made with a limit of 0; a setting may write them before the store
// opens.
class VKORefreshConfiguration {
  public:
    static std::atomic<std::uint32_t> max_history_result;
    static std::atomic<std::uint32_t> max_history_gmail_fetch_results;
    static std::atomic<std::uint32_t> max_history_id_span_for_reset;
    static std::atomic<std::uint32_t> max_list_result;
    static std::atomic<std::uint32_t> max_list_gmail_fetch_results;
    static std::atomic<std::uint32_t> max_sync_result;
    static std::atomic<std::uint32_t> max_sync_gmail_fetch_results;

    VKORefreshConfiguration() = delete;
};

class VKORefreshInfo {
  public:
    VKORefreshInfo(std::shared_ptr<VKOFolderShadow> folder, bool load_more, bool resync,
                   std::optional<VKOSearchInfo> search_info);

    // The one snapshot every step of the folder's refresh is given; the date
    // bounds step writes its dates into it for the listing that follows.
    const std::shared_ptr<VKOFolderShadow> refresh_info_folder;
    const bool load_more;
    const bool resync;
    // The older-than bound of a search listing; no builder sets it.
    std::optional<std::chrono::system_clock::time_point> older_than_date;
    const std::optional<VKOSearchInfo> search_info;

    // Copies of the configuration at the time the request was made.
    const std::uint32_t max_history_result;
    const std::uint32_t max_history_gmail_fetch_results;
    const std::uint32_t max_history_id_span_for_reset;
    const std::uint32_t max_list_result;
    const std::uint32_t max_list_gmail_fetch_results;
    const std::uint32_t max_sync_result;
    const std::uint32_t max_sync_gmail_fetch_results;
};

class VKORefreshFolderInfoResult {
  public:
    VKORefreshFolderInfoResult(std::shared_ptr<VKOFolderShadow> folder_shadow,
                               std::shared_ptr<VKORefreshInfo> refresh_info);

    const std::shared_ptr<VKOFolderShadow> folder_shadow;
    // The messages the folder's listing produced; absent until it ran.
    std::optional<VKOMessageList> messages;
    const std::shared_ptr<VKORefreshInfo> refresh_info;
    std::uint64_t max_history = 0;
};
