// A folder's Gmail history id: the point up to which the folder is known to
// be in step with Gmail. A listing page that stored messages moves it
// forward (never back); the history listing reads what changed since it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/shadow/folder_shadow.h"
#include "sync/list_roller_operation.h"
#include "sync/list_sync_thread_utility.h"

class VKOFolder;

// One record of a history listing, sorted out.
class VKOHistorySingleInfo {
  public:
    std::optional<nlohmann::json> history;
    VKOGmailMessageList added_gmail_messages;
    VKOMessageList added_messages;
    VKOMessageList deleted_messages;
    VKOMessageList labels_added_messages;
    VKOMessageList labels_removed_messages;
};

// What a history listing hands to the steps after it: the history id it
// reached and the messages it found added.
class VKOHistoryInfo {
  public:
    std::uint64_t history_id = 0;
    VKOGmailMessageList added_gmail_messages;
    std::vector<VKOHistorySingleInfo> single_history_infos;
};

// Needs `folder_shadow` and the folder still stored (else missing_folder).
// Candidate: the largest history id among `added_messages` (still stored),
// or, when none are given, among all messages of the folder; and the id a
// VKOHistoryInfo earlier in the chain handed over (the farthest one). The
// folder takes the candidate only when it is larger than its own id; its
// lastUpdate is set either way. Produces the folder's id afterwards (0 when
// it has none). `added_messages` unset: the first dependency's rows.
class VKOHistoryUpdateOperation : public VKODataOperation<std::uint64_t> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<VKOMessageList> added_messages;

    std::uint64_t data(platform::entity::transaction& tx) override;

    static std::uint64_t update_history_id(const std::shared_ptr<VKOFolder>& folder,
                                           const std::optional<VKOMessageList>& added_messages,
                                           std::uint64_t history_id,
                                           platform::entity::transaction& tx);
    // The folder's id becomes `candidate` when that is larger (or the folder
    // has none and it is not 0); returns the folder's id afterwards.
    static std::uint64_t raise_history_id(VKOFolder& folder, std::uint64_t candidate);
    static std::uint64_t max_message_history_id(const std::shared_ptr<VKOFolder>& folder,
                                                const std::optional<VKOMessageList>& added_messages,
                                                platform::entity::transaction& tx);
};

// The history listing of a folder: users.history.list from the folder's
// history id on, page by page, each page giving the largest id among its
// records that carry a change (none when no record does). Needs
// `folder_shadow`; a page fails with missing_folder without it, with
// missing_historyid when the folder has no history id yet (nothing is
// sent), and with gmail_error.history_404 when Gmail no longer holds the
// history from that id. Produces the pages' ids in page order.
class VKOListSyncHistoryRollerOperation : public VKOListRollerOperation<std::uint64_t> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    std::shared_ptr<VKOBaseOperation> make_page_operation(
        const std::optional<std::string>& page_token) override;
    std::optional<std::string> next_page_token(const std::any& result) override;
    std::optional<std::uint64_t> page_count(const std::any& result) override;
};

// One page: the request, then the evaluation of its records.
class VKOListSyncHistoryMessagesOperation : public VKOOperation<std::vector<std::uint64_t>> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<std::string> page_token;
    std::uint64_t chunk_size = 10;
    std::uint64_t max_results = 40;
    std::uint64_t max_gmail_fetch_results = 10;

    void execute() override;
};

// users.history.list of the label (none for "ALL MAIL": the whole mailbox)
// from `history_id` on.
class VKOListSyncHistoryGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> label_id;
    std::optional<std::uint64_t> history_id;

    platform::rest_query_ptr build_query() override;
    void query_completed(platform::rest_object_ptr object, std::exception_ptr error) override;
};

// The largest record id of the history list answer before it, as a list of
// one; an empty list when no record carries a change. Fails with
// missing_history when the step before it gave no history list answer.
class VKOCollectHistoryMessagesOperation : public VKOOperation<std::vector<std::uint64_t>> {
  public:
    std::optional<nlohmann::json> history;

    void execute() override;
    static std::vector<std::uint64_t> changed_history_id(const nlohmann::json& records);
};
