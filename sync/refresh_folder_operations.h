// The refresh of one folder. A process-wide table of the folders being
// refreshed ("refreshing_folders", keyed by the folder's path, a blank and
// the account's address) lets only one normal refresh of a folder run at a
// time: a second request for a busy folder logs "avoid_refresh <key>" and
// ends at once, successfully, with an empty result. Refreshes that carry a
// search neither consult nor fill the table.
//
// The refresh itself chains its steps one after another: the label counters
// (not for load-more), the membership resync (when asked), the date bounds,
// then the listing: the thread-list sync, or the search listing for a
// search. The two listings are built by the factory below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "Core/operations/data_operation.h"
#include "Core/utilities/ts_dictionary.h"
#include "sync/refresh_info.h"

// Builds the listing step of a folder's refresh. The listing subsystem
// registers its builders at start-up; a refresh for which no builder is
// registered lists nothing and keeps its messages absent. The step gets the
// request's own folder snapshot, whose dates the step before it has just set.
// A step whose result is a VKOMessageList hands those messages to the result.
class VKORefreshListingFactory {
  public:
    using builder = std::function<std::shared_ptr<VKOBaseOperation>(const VKORefreshInfo&)>;

    static void set_thread_list_sync(builder make);
    static void set_search_listing(builder make);
    static std::shared_ptr<VKOBaseOperation> thread_list_sync(const VKORefreshInfo& request);
    static std::shared_ptr<VKOBaseOperation> search_listing(const VKORefreshInfo& request);

    VKORefreshListingFactory() = delete;
};

using VKORefreshingFolders = VKOTSDictionary<std::string, std::chrono::system_clock::time_point>;

// Needs: `refresh_info` (else missing_refresh_info). Produces the folder's
// result object, with the listing's messages once the listing ran. A
// failing step fails it (without a result) and frees the folder's key; so
// do a cancel and a success. Not to be run twice.
//
// One refresh per folder at a time (the key in refreshing_folders). The
// first request that finds the folder busy waits and runs once the running
// refresh ends, so that a change made during that refresh is not missed;
// later requests while it waits end at once ("avoid_refresh").
class VKORefreshSingleFolderShadowOperation
    : public VKOOperation<std::shared_ptr<VKORefreshFolderInfoResult>> {
  public:
    std::shared_ptr<VKORefreshInfo> refresh_info;
    std::string cache_key;

    // The process-wide table; made on first use, kept until the process ends.
    static VKORefreshingFolders& refreshing_folders();
    // "<path> <address>".
    static std::string folder_key(const VKOFolderShadow& folder);

    void execute() override;
    // Every end goes through here: the key this refresh inserted is freed.
    void finish_op(std::any result, std::exception_ptr error, bool set_finished) override;

    void avoid_refresh(const std::shared_ptr<VKORefreshFolderInfoResult>& result);
    void run_refresh(const std::shared_ptr<VKORefreshFolderInfoResult>& result);

  private:
    // On the table's queue: the key of a refresh that ended passes to the
    // request waiting for it, which then runs.
    static void hand_over(VKORefreshingFolders::dictionary& table, const std::string& key);

    std::mutex key_mutex_;
    bool inserted_ = false;
    bool ended_ = false;
    // Waiting for the refresh that holds the key, with the result to fill.
    bool waiting_ = false;
    std::shared_ptr<VKORefreshFolderInfoResult> waiting_result_;
};

// Needs: `refresh_info_result`. Chains the folder's steps and, when none
// failed, puts the listing's messages into the result and logs
// "VKOListSyncSingleFolderShadowOperation <path> <seconds>".
class VKOListSyncSingleFolderShadowOperation
    : public VKOOperation<std::shared_ptr<VKORefreshFolderInfoResult>> {
  public:
    // The history mode: the first dependency's history ids decide whether
    // the folder changed. No chain of this system turns it on.
    bool checked_history = false;
    std::shared_ptr<VKORefreshFolderInfoResult> refresh_info_result;

    void execute() override;
};

// Needs: `folder_shadow`; does nothing without it or when the folder is
// gone. Resets the folder's membership (VKOFolderUtility::resync_folder).
class VKOResyncFolderDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    std::monostate data(platform::entity::transaction& tx) override;
};
