// Bringing Gmail messages into the store.
//
// - The thread-list sync's download of new messages: the compare's `to_add`
//   fetched in format "full", ten to a batch request and a store
//   transaction, bunches one after another.
// - The new-message pipeline: a present/missing filter asks the store which
//   listed messages it holds; the missing ones are fetched in bunches, the
//   present ones go to the parser as listed.
// - The thread download: listed threads fetched in format "full" in bunches,
//   their messages filtered and stored.
//
// Every bunch commits on its own, so a failing bunch keeps what earlier ones
// stored; a failing bunch ends the chain. Failed entries of a batch are
// logged and left out; they fail nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "google/search_info.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/folder_shadow.h"
#include "sync/list_sync_thread_utility.h"

// Stores the messages with the message importer, in order, skipping those it
// answers none for; `tag` names the caller in the log line of a failure.
VKOMessageList store_gmail_messages(const VKOGmailMessageList& messages,
                                    const std::shared_ptr<VKOAccount>& account,
                                    const VKOSearchInfo* search, const std::string& tag,
                                    platform::entity::transaction& tx);

// --- The thread-list sync's download of new messages ---

// Needs `folder_shadow` (missing_folder) and `gmail_messages` or a list of
// them from the first dependency (missing_messages). Produces the stored rows,
// bunch after bunch; an empty list ends at once.
class VKOListSyncThreadAddMessagesOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<VKOGmailMessageList> gmail_messages;
    std::size_t messages_bunch = 10;
    std::string format = "full";

    void execute() override;
};

class VKOListSyncThreadAddMessagesBunchOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::optional<VKOGmailMessageList> gmail_messages;
    std::string format = "full";

    void execute() override;
};

class VKOListSyncThreadGetMessagesGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::vector<std::string>> messages_id;
    std::string format = "full";

    platform::rest_query_ptr build_query() override;
};

// Stores a batch of fetched messages, in the order the batch yields them.
class VKOListSyncThreadParseMessagesOperation : public VKODataOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<VKOGmailMessageList> gmail_messages;

    VKOMessageList data(platform::entity::transaction& tx) override;
};

// --- The new-message pipeline ---

class VKOFilterMessagesInfo {
  public:
    VKOGmailMessageList gmail_messages_to_download;
    VKOGmailMessageList gmail_messages_present;
};

// Splits the listed messages (repeats dropped) into those the account holds
// as plain messages (not drafts) and those it lacks, with one store query.
// Writes nothing.
class VKOFilterMessagesDataOperation
    : public VKODataOperation<std::shared_ptr<VKOFilterMessagesInfo>> {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<VKOSearchInfo> search_info;

    std::shared_ptr<VKOFilterMessagesInfo> data(platform::entity::transaction& tx) override;
    std::shared_ptr<VKOFilterMessagesInfo> filter_messages(
        const std::optional<VKOGmailMessageList>& list,
        const std::shared_ptr<VKOAccountShadow>& account, platform::entity::transaction& tx);
};

// Needs `account_shadow`. The messages come from `gmail_messages`, or from the
// first dependency: full messages (not downloaded again), a users.messages.list
// answer. Produces the stored rows; an empty list ends at once.
class VKOElaborateNewMessagesOperation : public VKOOperation<VKOMessageList> {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string format = "full";
    std::size_t chunk_size = 10;
    std::optional<VKOSearchInfo> search_info;

    void execute() override;
};

// Cuts the messages to download and the present ones into bunches of
// `chunk_size`; only bunches to download send a request.
class VKODownloadMessageOperation : public VKOOperation<VKOMessageList> {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string format = "full";
    bool already_downloaded = false;
    std::size_t chunk_size = 10;
    std::optional<VKOSearchInfo> search_info;

    void execute() override;
};

class VKODownloadMessagesBunchOperation : public VKOBaseOperation {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string format = "full";
    bool already_downloaded = false;
    std::optional<VKOSearchInfo> search_info;

    void execute() override;
};

class VKODownloadMessagesBunchGmailConnOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::string format = "full";

    platform::rest_query_ptr build_query() override;
};

class VKODownloadSingleMessageGmailConnOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> gmail_message_id;
    std::string format = "full";

    platform::rest_query_ptr build_query() override;
};

// Stores messages in ascending internalDate: the filter's present messages
// first, then the others.
class VKOParseMessagesOperation : public VKODataOperation<VKOMessageList> {
  public:
    std::optional<VKOGmailMessageList> gmail_messages;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<VKOSearchInfo> search_info;

    VKOMessageList data(platform::entity::transaction& tx) override;
    VKOMessageList parse_messages(const VKOGmailMessageList& messages,
                                  const std::shared_ptr<VKOAccountShadow>& account,
                                  platform::entity::transaction& tx);
};

// --- The thread download ---

// Needs `account_shadow`. The threads come from `gmail_threads`, or from the
// first dependency (a thread list, a users.threads.list answer). Produces
// the stored rows of all their messages.
class VKODownloadThreadsOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::size_t chunk_size = 10;
    std::optional<VKOSearchInfo> search_info;
    std::optional<std::vector<nlohmann::json>> gmail_threads;

    void execute() override;
};

class VKODownloadThreadsBunchOperation : public VKOOperation<VKOMessageList> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::vector<nlohmann::json>> gmail_threads;
    std::optional<VKOSearchInfo> search_info;

    void execute() override;
};

class VKOGetThreadsGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::vector<std::string>> thread_ids;
    std::string format = "full";

    platform::rest_query_ptr build_query() override;
};

// Deletes the stored messages that the threads of the batch before it no
// longer list (VKOListSyncThreadUtility::remove_unlisted_messages); passes
// the batch on as its result. Needs `account_shadow`.
class VKORemoveUnlistedMessagesDataOperation : public VKODataOperation<platform::rest_object_ptr> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    platform::rest_object_ptr data(platform::entity::transaction& tx) override;
};

// The messages of the threads of the batch before it.
class VKOGatherThreadsBunchOperation : public VKOOperation<VKOGmailMessageList> {
  public:
    void execute() override;
};

// Deletes every visible message of the thread.
class VKODeleteThreadDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOThread> thread;

    bool data(platform::entity::transaction& tx) override;
};
