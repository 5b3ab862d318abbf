// The stored message's utilities, in two halves.
//
// Keeping stored messages consistent after import (defined in kova_store):
// deleting a message with what only it used, flags that follow the folders,
// taking a message out of a folder, purging drafts deleted locally, and small
// questions about a message. They live beside the store because the thread
// bookkeeping and the store clean-up call them; all run inside the caller's
// write transaction and throw nothing.
//
// Importing Gmail's full-format message resource (defined in kova_content,
// which callers of these link): finding or creating the row, labels as folders
// and flags, headers, bodies and attachment rows, the thread link. They run
// inside the caller's write transaction and open none of their own.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/model/enums.h"
#include "store/thread_utility.h"

namespace platform::entity {
class transaction;
}

class VKOAccount;
class VKOAddress;
class VKOAttachment;
class VKOFolder;
class VKOMessage;
class VKOMessageId;
struct VKOSearchInfo;

class VKOMessageUtility {
  public:
    // Unlinks the message from its folders, thread, addresses and Message-ID,
    // rebuilds the thread's rows, and deletes the message, its thread when it
    // was the last message, and the address and Message-ID rows nothing else
    // uses. A draft is marked deleted locally first.
    static void delete_message(const std::shared_ptr<VKOMessage>& message,
                               platform::entity::transaction& tx);
    // unread, sent, starred with flagged, spam and trash from the folder types;
    // then the thread's bookkeeping. True when a flag changed or the message
    // has no folder.
    static bool update_flags_from_folders(VKOMessage& message, platform::entity::transaction& tx);
    // True when the message has no folder left, or a draft left its drafts
    // folder; the caller decides what to do with it.
    static bool remove_folder(VKOMessage& message, const std::shared_ptr<VKOFolder>& folder,
                              platform::entity::transaction& tx);
    // The local drafts of the list that have no Gmail draft yet, in list order.
    static VKOMessageList drafts_without_gmail_draft(const VKOMessageList& messages);
    // One line for logs: draft flag, subject, folder names, internal date.
    static std::string log_description(const VKOMessage& message);
    static std::vector<std::shared_ptr<VKOAttachment>> message_attachments(
        const VKOMessage& message, attachment_type_filter filter, downloaded_filter downloaded);
    // A local draft that no listing of Gmail can speak for: never uploaded,
    // open in a composer (what Gmail lists may be older than its last
    // save), or with an upload, send or delete of it still to run. A sync
    // leaves such a draft where it is.
    static bool is_draft_only_here(const VKOMessage& message);
    // Deletes a draft the user deleted once no retryable action of it or its
    // thread is pending; true when it deleted the row.
    static bool purge_local_deleted_draft(const std::shared_ptr<VKOMessage>& message,
                                          platform::entity::transaction& tx);
    static bool is_in_folder_type(const VKOMessage& message, folder_type type);
    // The first of the message's folders of the type, or none.
    static std::shared_ptr<VKOFolder> folder_of_type(const VKOMessage& message, folder_type type);
    // The sender (when asked for), then the to, cc, bcc and reply-to rows.
    static std::vector<std::shared_ptr<VKOAddress>> message_addresses(const VKOMessage& message,
                                                                      bool include_sender);
    // Steps of delete_message.
    static void unlink_sort_rows(VKOMessage& message);
    static bool address_is_orphan(const VKOAddress& address);
    static bool message_id_is_orphan(const VKOMessageId& message_id);

    // --- Import (kova_content) ---

    // The stored or new row of a Gmail message, or none; never throws: a
    // failure is logged ("cannot create message ") and what the message had
    // written is rolled back, so that the next sync stores it afresh.
    static std::shared_ptr<VKOMessage> create_or_update_message(
        const nlohmann::json& gmail_message, const std::shared_ptr<VKOAccount>& account,
        const VKOSearchInfo* search, platform::entity::transaction& tx);
    // The account's message (drafts included) with that Gmail id, or none.
    static std::shared_ptr<VKOMessage> find_message(const std::shared_ptr<VKOAccount>& account,
                                                    const std::string& gmail_message_id,
                                                    platform::entity::transaction& tx);
    // Folders and flags from the label ids; true when they were replaced.
    static bool apply_label_ids(VKOMessage& message, const nlohmann::json& gmail_message);
    // The account's folder of one label id (none for CHAT or an unknown id);
    // sets the label's flag on the message.
    static std::shared_ptr<VKOFolder> folder_for_label(const std::string& label_id,
                                                       VKOMessage& message,
                                                       const std::shared_ptr<VKOAccount>& account);
    // At most one suggestion per thread; none for a present empty subject.
    static void create_search_suggestion(const std::shared_ptr<VKOMessage>& message,
                                         const VKOSearchInfo* search,
                                         platform::entity::transaction& tx);
    // Refreshes a stored row (a draft Gmail now knows) from the Gmail message.
    static void fill_message(VKOMessage& message, const nlohmann::json& gmail_message,
                             platform::entity::transaction& tx);
    static void touch_draft_sort_row(VKOMessage& message);
    // The new-mail check: unread inbox mail newer than the inbox's newest date.
    static void notify_if_new(const VKOMessage& message);
    // Subject, Message-ID, addresses, references and dates from the headers;
    // false without payload.
    static bool parse_headers(VKOMessage& message, const nlohmann::json& gmail_message,
                              platform::entity::transaction& tx);
    // The row whose messageId is exactly the text, or none.
    static std::shared_ptr<VKOMessageId> find_message_id(const std::string& message_id,
                                                         platform::entity::transaction& tx);
    // Text and HTML bodies and attachment rows from the part tree; false
    // without payload.
    static bool parse_body_parts(const std::shared_ptr<VKOMessage>& message,
                                 const nlohmann::json& gmail_message,
                                 platform::entity::transaction& tx);
    // The part and every part below it, parents before children.
    static std::vector<const nlohmann::json*> flatten_parts(const nlohmann::json& part);
};
