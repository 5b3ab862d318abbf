// The search listing: the listing step of a refresh that carries a search.
// Gmail is asked with the search's text (its own query language, its own
// index) over the whole mailbox of the folder's account; the threads it
// lists are downloaded whole and stored, their threads stamped with the
// search's number, so the list shows them like any folder.
//
// A roller pages through the answer; each page is a chain of
// users.threads.list and the thread download (users.messages.list and the
// new-message pipeline when the search lists messages). A page without a
// search lists the folder's label and ends by moving the folder's history
// id forward.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "google/search_info.h"
#include "store/shadow/folder_shadow.h"
#include "sync/list_roller_operation.h"
#include "sync/list_sync_thread_utility.h"

// Needs `folder_shadow` (its pages fail with missing_folder without one).
// Produces the stored rows of every page, in page order; stops after a page
// without a next token, an empty page, or once `max_results` threads have
// been listed (whole pages, so the last may overshoot). Fails with the first
// failing page's error; earlier pages' rows stay stored. Runs once.
class VKOListThreadsMessagesRollerOperation : public VKOThreadsListRollerOperation {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<std::chrono::system_clock::time_point> olderThanDate;
    // Lists below the folder's oldest stored message instead.
    bool load_more = false;
    std::optional<std::string> label_id;
    std::optional<VKOSearchInfo> search_info;
    bool list_thread = true;

    std::shared_ptr<VKOBaseOperation> make_page_operation(
        const std::optional<std::string>& page_token) override;
};

// One page. Needs `folder_shadow` (missing_folder). Its first child is the
// list request, whose answer gives the roller the next token and the count.
// Produces the rows the page stored; fails with its first failing step's
// error. A search's own `list_thread` and `max_result` decide over the
// page's fields.
class VKOListThreadsMessagesOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<std::chrono::system_clock::time_point> olderThanDate;
    // Filters by label only when there is no search text.
    std::optional<std::string> label_id;
    std::uint64_t chunk_size = 20;
    // The page size without a search.
    std::uint64_t max_gmail_fetch_results = 10;
    std::optional<std::string> page_token;
    bool list_thread = true;
    std::optional<VKOSearchInfo> search_info;

    // Threads of a search are fetched this many to a batch request and a
    // store transaction: a whole page at once.
    static constexpr std::size_t search_download_bunch = 100;

    void execute() override;
};

// Makes the refresh road list searches with this listing.
void register_search_listing();
