// The thread-list sync of one folder: the last step of every refresh without
// a search. A roller lists the folder's threads page by page; each page is a
// chain of four steps: users.threads.list, one batch of users.threads.get in
// format "minimal", the compare with the store (which corrects labels, flags
// and the thread-list index at once), and the result step, which downloads
// the new messages and then looks again at threads whose representative left
// the folder.
//
// Every step carries snapshots only; store changes happen inside the data
// operations' write transactions, each committed on its own, so a pass that
// fails half-way keeps what its finished steps wrote.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/shadow/folder_shadow.h"
#include "sync/list_roller_operation.h"
#include "sync/list_sync_thread_utility.h"

class VKOAction;

// Needs: `folder_shadow` (else the roller's pages fail with missing_folder).
// Produces: the rows stored for new messages, page after page. A folder with
// a newest stored date lists 200 threads in pages of 100, and more pages of
// 100 while the oldest listed thread is newer than a day before that date;
// a folder without one, and a load-more pass, 50 in one page of 50. Fails
// with the first failing page's error. Runs once.
class VKOListSyncThreadOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    bool load_more = false;
    bool resync = false;

    void execute() override;
};

class VKOListSyncThreadRollerOperation : public VKOThreadsListRollerOperation,
                                         public VKOListSyncThreadRollerOperationProtocol {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    bool load_more = false;
    bool resync = false;

    std::optional<std::chrono::system_clock::time_point> last_seen_date() const;
    void set_last_seen_date(std::chrono::system_clock::time_point date) override;

    std::shared_ptr<VKOBaseOperation> make_page_operation(
        const std::optional<std::string>& page_token) override;
    bool is_finished() override;

  private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::system_clock::time_point> last_seen_date_;
};

// One page. Needs `folder_shadow`; produces the page's stored new messages.
class VKOListSyncThreadBunchOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    bool load_more = false;
    bool resync = false;
    std::uint64_t chunk_size = 10;
    std::uint64_t max_gmail_fetch_results = 10;
    std::optional<std::string> page_token;
    std::uint64_t round = 0;
    std::weak_ptr<VKOListSyncThreadRollerOperationProtocol> sync_roller_delegatex;

    void execute() override;
};

// One batch of users.threads.get for `thread_ids`, or for the threads its
// first dependency listed. With no id it ends at once without a request.
// With `skip_unchanged`, listed threads whose history id is the one at which
// the store last matched them are not looked up (unchanged_thread_ids).
class VKOListSyncThreadBatchOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::vector<std::string>> thread_ids;
    std::string format = "full";
    bool skip_unchanged = false;
    std::vector<std::string> unchanged_thread_ids;

    // The ids to look up, found once.
    const std::vector<std::string>& resolve_thread_ids();
    bool should_execute() override;
    platform::rest_query_ptr build_query() override;
    // The looked-up threads Gmail answered as not found, once it answered.
    std::vector<std::string> gone_thread_ids() const;

  private:
    std::optional<std::vector<std::string>> resolved_;
    std::shared_ptr<const platform::rest_batch_query> sent_;
};

// The compare of one listed page with the store (see VKOListSyncThreadUtility).
// Needs `folder_shadow` (missing_folder) and its account in the store
// (missing_account). Produces the VKOListSyncThreadResultInfo.
class VKOListSyncThreadDataOperation
    : public VKODataOperation<std::shared_ptr<VKOListSyncThreadResultInfo>> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    // The page's threads; taken from the batch before it when unset.
    std::optional<std::vector<nlohmann::json>> gmail_threads;
    bool load_more = false;
    bool resync = false;
    std::uint64_t round = 0;
    std::weak_ptr<VKOListSyncThreadRollerOperationProtocol> sync_roller_delegatex;

    std::shared_ptr<VKOListSyncThreadResultInfo> data(platform::entity::transaction& tx) override;
    std::shared_ptr<VKOListSyncThreadResultInfo> list_sync_threads(
        const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOFolder>& folder,
        const std::vector<nlohmann::json>& threads, platform::entity::transaction& tx);

  private:
    // The stored representatives of the threads the batch skipped as
    // unchanged, as one-message threads for the removal check.
    std::vector<nlohmann::json> stored_representatives(const std::shared_ptr<VKOFolder>& folder,
                                                       const std::vector<std::string>& thread_ids,
                                                       platform::entity::transaction& tx);
    // Notes, once the compare has committed, which looked-up threads the
    // store now holds exactly as Gmail does.
    void remember_synced_threads(const std::vector<nlohmann::json>& threads,
                                 const VKOListSyncThreadResultInfo& info,
                                 platform::entity::transaction& tx);

    // Listed threads the batch did not answer.
    std::unordered_set<std::string> unknown_thread_ids_;
    // Listed threads Gmail answered as not found.
    std::vector<std::string> gone_thread_ids_;
    std::vector<nlohmann::json> unchanged_threads_;
};

// The page's last step: downloads the compare's new messages, then looks
// again at the threads it named, even when the download failed. Produces
// the download's rows and takes the download's error.
class VKOListSyncThreadResultOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::shared_ptr<VKOListSyncThreadResultInfo> list_sync_info;

    void execute() override;
};

// The second look at threads: fetched again in format "minimal", in bunches
// of at most 50 one after another, and Gmail's labels applied to their stored
// messages. Nothing to check: no request. Its own error stays with it; its
// steps' errors reach every ancestor.
class VKOListSyncThreadRemoveCheckOperation : public VKOBaseOperation {
  public:
    static constexpr std::size_t bunch_size = 50;

    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::vector<std::string> to_check_thread_ids;

    void execute() override;
};

class VKOListSyncThreadRemoveCheckDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<std::vector<nlohmann::json>> gmail_threads;

    std::monostate data(platform::entity::transaction& tx) override;
};

// A local action on threads has settled (done, failed or cancelled). While
// it was pending the store held its own labels for them, which Gmail's
// unchanged history ids do not reveal: the next listing looks them up again.
// After a final failure (the action will not run again) they are looked up
// at once, so that Gmail's labels come back without waiting for a listing.
// Runs inside the transaction that settles the action; acts after its commit.
class VKOActionSettledSync {
  public:
    static void action_settled(const VKOAction& action, platform::entity::transaction& tx);
    // Returns once the look-ups started so far have ended.
    static void wait_for_lookups();

    VKOActionSettledSync() = delete;
};

// Makes the refresh road list folders with this sync.
void register_thread_list_sync();
