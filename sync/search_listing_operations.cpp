/*
 * Lists a folder page by page and supplies that listing to the folder refresh for searches. The
 * registered builder makes one roller per request; the roller makes one operation per page, and
 * each page chains a Gmail list request with the step that handles what it returned. Folder,
 * label, search and date bound pass from the request through the roller to each page.
 */
#include "sync/search_listing_operations.h"

#include <typeindex>

#include "Core/error/errors.h"
#include "google/list_request_operations.h"
#include "sync/history_operations.h"
#include "sync/message_download_operations.h"
#include "sync/refresh_folder_operations.h"

namespace {

// A search lists at most this many threads, counted in whole pages.
constexpr std::uint64_t search_budget = 200;
// Handed to each page as max_gmail_fetch_results, which a page uses for its request size only when
// it carries no search.
constexpr std::uint64_t search_page_size = 20;

// Fills a thread or a message request alike, as both have the same fields. Reads
// page.folder_shadow unchecked, so execute tests it first.
template <class List>
std::shared_ptr<List> list_request(const VKOListThreadsMessagesOperation& page,
                                   std::uint64_t page_size) {
    auto list = std::make_shared<List>();
    list->account_shadow = page.folder_shadow->account_shadow;
    list->search_info = page.search_info;
    list->label_id = page.label_id;
    list->olderThanDate = page.olderThanDate;
    list->gmail_max_results = page_size;
    list->page_token = page.page_token;
    return list;
}

}  // namespace

std::shared_ptr<VKOBaseOperation> VKOListThreadsMessagesRollerOperation::make_page_operation(
    const std::optional<std::string>& page_token) {
    auto page = std::make_shared<VKOListThreadsMessagesOperation>();
    page->page_token = page_token;
    // For load-more the bound is the oldest date in the snapshot. It is read here, when a page is
    // made, because the builder runs while the refresh is still assembling its steps, before the
    // date bounds step has written that date.
    page->olderThanDate =
        load_more && folder_shadow ? folder_shadow->min_message_date : olderThanDate;
    page->label_id = label_id;
    page->folder_shadow = folder_shadow;
    page->search_info = search_info;
    page->list_thread = list_thread;
    page->chunk_size = max_chunk_size;
    page->max_gmail_fetch_results = max_gmail_fetch_results;
    return page;
}

void VKOListThreadsMessagesOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    const auto& account = folder_shadow->account_shadow;
    // The search's own choice between threads and messages, and its page size, override what the
    // roller passed on.
    if (search_info) list_thread = search_info->list_thread;
    std::uint64_t page_size = search_info ? search_info->max_result : max_gmail_fetch_results;

    VKOOperationList steps;
    // Names the step whose rows become the page's result; the message branch below changes it
    // along with its steps.
    std::type_index result_step = typeid(VKODownloadThreadsOperation);
    if (list_thread) {
        auto download = std::make_shared<VKODownloadThreadsOperation>();
        download->account_shadow = account;
        download->search_info = search_info;
        download->chunk_size = search_info ? search_download_bunch : chunk_size;
        steps = {list_request<VKOListThreadsGmailOperation>(*this, page_size), download};
    } else {
        // Its rows are the page's result: a message listing is stored as
        // surely as a thread listing.
        auto pipeline = std::make_shared<VKOElaborateNewMessagesOperation>();
        pipeline->account_shadow = account;
        pipeline->search_info = search_info;
        pipeline->chunk_size = chunk_size;
        steps = {list_request<VKOListMessagesGmailOperation>(*this, page_size), pipeline};
        result_step = typeid(VKOElaborateNewMessagesOperation);
    }
    // Only a plain listing updates the folder's history, and does so after the page's rows were
    // handled. As this step then comes last, the result has to be picked by class and not by
    // position.
    if (!search_info) {
        auto history = std::make_shared<VKOHistoryUpdateOperation>();
        history->folder_shadow = folder_shadow;
        steps.push_back(history);
    }
    run_children(steps, chain_mode::op_class, result_step);
}

// Has to run before the first search refresh, which would otherwise get no listing step. Calling
// it again just replaces the builder.
void register_search_listing() {
    VKORefreshListingFactory::set_search_listing([](const VKORefreshInfo& request) {
        auto roller = std::make_shared<VKOListThreadsMessagesRollerOperation>();
        roller->max_results = search_budget;
        roller->max_gmail_fetch_results = search_page_size;
        roller->folder_shadow = request.refresh_info_folder;
        roller->olderThanDate = request.older_than_date;
        roller->search_info = request.search_info;
        // Without a folder the label stays unset, and the first page then fails with
        // missing_folder.
        if (request.refresh_info_folder)
            roller->label_id = request.refresh_info_folder->gmail_label_id;
        roller->load_more = request.load_more;
        return std::static_pointer_cast<VKOBaseOperation>(roller);
    });
}
