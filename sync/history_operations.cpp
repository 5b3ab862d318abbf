/*
 * One half moves a folder's stored history id forward; the other lists what changed since that id.
 * For the listing, the roller makes one operation per page, and each page runs a Gmail request
 * followed by a collector that reduces the answer to at most one id. The starting id comes from
 * the folder snapshot, while updates go to the row fetched again inside the transaction.
 */
#include "sync/history_operations.h"

#include <algorithm>
#include <chrono>

#include "Core/error/errors.h"
#include "Core/error/not_found.h"
#include "Core/logging/log.h"
#include "content/gmail_json.h"
#include "google/gmail_query_utility.h"
#include "platform/entity/predicate.h"
#include "platform/google/gmail_queries.h"
#include "platform/net/http_types.h"
#include "store/model/model.h"
#include "sync/folder_unroll.h"

namespace {

using platform::entity::key;

// The pointer form of any_cast gives null for another type instead of throwing, and the kind check
// turns away other Gmail answers. The returned pointer leads into the object held by `result` and
// must not outlive it.
const nlohmann::json* history_list_of(const std::any& result) {
    const auto* object = std::any_cast<platform::rest_object_ptr>(&result);
    if (!object || !*object || (*object)->kind() != "gmail.users.history.list") return nullptr;
    return &(*object)->json();
}

}  // namespace

std::uint64_t VKOHistoryUpdateOperation::data(platform::entity::transaction& tx) {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    std::uint64_t handed_over = 0;
    for (const auto& op : previous_ops())
        if (auto info = op->result_as<std::shared_ptr<VKOHistoryInfo>>(); info && *info)
            handed_over = (*info)->history_id;
    // A list set by the creator wins; otherwise the dependency's list is stored in the member. If
    // there is none either, it stays unset and the whole folder is searched.
    if (!added_messages) added_messages = previous_result_as<VKOMessageList>();
    return update_history_id(folder_shadow->folder, added_messages, handed_over, tx);
}

// An empty list is treated like no list: both take the largest id of the folder, not 0.
std::uint64_t VKOHistoryUpdateOperation::max_message_history_id(
    const std::shared_ptr<VKOFolder>& folder, const std::optional<VKOMessageList>& added_messages,
    platform::entity::transaction& tx) {
    if (!added_messages || added_messages->empty()) {
        // The folder's largest id straight from the index: a big folder is
        // not loaded row by row for one number.
        auto row = existing_in(tx, folder);
        // A folder that is gone gives 0 here, while update_history_id throws for it before coming
        // this far.
        if (!row) return 0;
        // Rows without a history id are filtered out, and the descending sort puts the largest id
        // first, so one row is enough.
        auto top = tx.fetch_one<VKOMessage>(key("folders").has(row) && key("historyId") != nullptr,
                                            {{"historyId", false}});
        return top ? top->historyId().value_or(0) : 0;
    }
    // Messages deleted in the meantime are skipped, and those without an id count as 0: ids 90,
    // none and 120 give 120.
    std::uint64_t kept = 0;
    for (const auto& message : *added_messages) {
        auto row = existing_in(tx, message);
        if (!row) continue;
        kept = std::max(kept, row->historyId().value_or(0));
    }
    return kept;
}

std::uint64_t VKOHistoryUpdateOperation::update_history_id(
    const std::shared_ptr<VKOFolder>& folder, const std::optional<VKOMessageList>& added_messages,
    std::uint64_t history_id, platform::entity::transaction& tx) {
    auto row = existing_in(tx, folder);
    if (!row) throw VKOError(data_error::missing_folder);
    // With messages up to 120 and a handed-over id of 150 the candidate is 150; with nothing
    // handed over, history_id is 0 and the messages decide.
    auto candidate = std::max(max_message_history_id(row, added_messages, tx), history_id);
    row->set_lastUpdate(std::chrono::system_clock::now());
    return raise_history_id(*row, candidate);
}

// Stored 200 and candidate 150 leaves 200; stored 100 and candidate 150 stores 150. With nothing
// stored and candidate 0, the row is not written and keeps having no id.
std::uint64_t VKOHistoryUpdateOperation::raise_history_id(VKOFolder& folder,
                                                          std::uint64_t candidate) {
    auto stored = folder.gmailHistoryId();
    if (stored && *stored >= candidate) return *stored;
    if (!stored && candidate == 0) return 0;
    folder.set_gmailHistoryId(candidate);
    return candidate;
}

std::shared_ptr<VKOBaseOperation> VKOListSyncHistoryRollerOperation::make_page_operation(
    const std::optional<std::string>& page_token) {
    // Each page gets the same snapshot and so the same starting id; only the token differs from
    // page to page.
    auto page = std::make_shared<VKOListSyncHistoryMessagesOperation>();
    page->folder_shadow = folder_shadow;
    page->page_token = page_token;
    page->max_gmail_fetch_results = max_gmail_fetch_results;
    return page;
}

std::optional<std::string> VKOListSyncHistoryRollerOperation::next_page_token(
    const std::any& result) {
    const auto* json = history_list_of(result);
    if (!json) return std::nullopt;
    return gmail_json::text(*json, "nextPageToken");
}

std::optional<std::uint64_t> VKOListSyncHistoryRollerOperation::page_count(const std::any& result) {
    const auto* json = history_list_of(result);
    if (!json) return std::nullopt;
    // A history answer without a `history` array counts as 0 records, whereas a result that is no
    // history answer gives no count at all.
    const auto* records = gmail_json::member(*json, "history");
    return records && records->is_array() ? records->size() : 0;
}

void VKOListSyncHistoryMessagesOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    auto request = std::make_shared<VKOListSyncHistoryGmailOperation>();
    request->account_shadow = folder_shadow->account_shadow;
    request->label_id = folder_shadow->gmail_label_id;
    // A folder that never stored an id has no point to list from.
    if (folder_shadow->gmail_history_id != 0) request->history_id = folder_shadow->gmail_history_id;
    request->page_token = page_token;
    request->gmail_max_results = max_gmail_fetch_results;
    // The request must come first, because the collector reads the answer of its first dependency.
    run_children({request, std::make_shared<VKOCollectHistoryMessagesOperation>()},
                 chain_mode::op_last);
}

platform::rest_query_ptr VKOListSyncHistoryGmailOperation::build_query() {
    auto query = std::make_shared<platform::gmail_history_list_query>();
    if (label_id && *label_id != VKOGmailQueryUtility::all_mail_label) query->label_id = label_id;
    // A folder id of 0 surfaces here: the page operation left history_id unset for it, and the
    // listing cannot be asked for without a start.
    if (!history_id) throw VKOError(data_error::missing_historyid);
    query->start_history_id = history_id;
    query->history_types = {"labelAdded", "labelRemoved", "messageAdded", "messageDeleted"};
    return query;
}

void VKOListSyncHistoryGmailOperation::query_completed(platform::rest_object_ptr object,
                                                       std::exception_ptr error) {
    // A 404 means that the starting id is no longer available, so it gets an error of its own that
    // callers can tell from other failures. The early return keeps the base class from finishing
    // the operation a second time.
    if (error && is_not_found(error)) {
        ::log_error("elaborate_result 404 " + label_id.value_or(""));
        finish({}, std::make_exception_ptr(VKOError(gmail_error::history_404)));
        return;
    }
    VKOQueryServiceConnGmailOperation::query_completed(std::move(object), std::move(error));
}

void VKOCollectHistoryMessagesOperation::execute() {
    auto previous = first_dependency();
    const auto* json = previous ? history_list_of(previous->result()) : nullptr;
    // Covers a missing dependency as well as one whose result is not a history list.
    if (!json) throw VKOError(data_error::missing_history);
    const auto* records = gmail_json::member(*json, "history");
    // An answer without records is passed on as an empty array and ends in an empty list, not in
    // an error.
    finish(changed_history_id(records && records->is_array() ? *records : nlohmann::json::array()),
           nullptr);
}

std::vector<std::uint64_t> VKOCollectHistoryMessagesOperation::changed_history_id(
    const nlohmann::json& records) {
    // The array names inside a record differ from the history types asked for in build_query, such
    // as "labelsAdded" against "labelAdded". An array that is present but empty is no change.
    auto carries_change = [](const nlohmann::json& record) {
        for (const char* name :
             {"labelsAdded", "labelsRemoved", "messagesDeleted", "messagesAdded", "messages"}) {
            const auto* list = gmail_json::member(record, name);
            if (list && list->is_array() && !list->empty()) return true;
        }
        return false;
    };
    // Also true for no records at all. The empty list keeps "nothing changed" apart from an id; a
    // single record with a change is enough to go on.
    if (std::none_of(records.begin(), records.end(), carries_change)) return {};
    std::uint64_t kept = 0;
    // The order of the records does not matter, and one whose id cannot be read counts as 0.
    for (const auto& record : records)
        kept = std::max(kept, gmail_json::unsigned_number(record, "id").value_or(0));
    return {kept};
}
