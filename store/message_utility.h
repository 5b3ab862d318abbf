// Keeping stored messages consistent after import: deleting a message with
// what only it used, flags that follow the folders, taking a message out of a
// folder, and small questions about a message. These live beside the store
// because the thread bookkeeping and the store clean-up call them; all run
// inside the caller's write transaction and throw nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/model/enums.h"
#include "store/thread_utility.h"

namespace platform::entity {
class transaction;
}

class VKOAttachment;
class VKOFolder;
class VKOMessage;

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
};
