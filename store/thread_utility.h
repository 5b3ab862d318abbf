// Thread bookkeeping: the values a thread derives from its messages, joining a
// stored message to its conversation, and the questions the thread list, the
// menus and the action engine ask about threads and messages.
//
// Everything works on live rows and so runs on the queue of the transaction
// (or context) that owns them. A locally deleted draft (`local_deleted_draft`
// set) still adds its folders to its thread's folder set, but every other
// derivation leaves it out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/model/enums.h"

namespace platform::entity {
class object;
class transaction;
}  // namespace platform::entity

class VKOAccount;
class VKOAttachment;
class VKOFolder;
class VKOLocalMessage;
class VKOMessage;
class VKOThread;
class VKOThreadSort;

using VKOFolderList = std::vector<std::shared_ptr<VKOFolder>>;
using VKOMessageList = std::vector<std::shared_ptr<VKOMessage>>;
using VKOThreadList = std::vector<std::shared_ptr<VKOThread>>;

// Which local drafts `any_local_draft` looks for.
enum class local_draft_kind { any, editing, idle };

// The downloaded filter of attachment listings.
enum class downloaded_filter { any = 0, downloaded = 1, not_downloaded = 2 };

class VKOThreadUtility {
  public:
    static VKOMessageList visible_messages(const VKOThread& thread);
    static VKOMessageList visible_messages_of_threads(const VKOThreadList& threads);
    // Visible messages by `date`; a message without a date counts as the oldest.
    static VKOMessageList messages_by_date(const VKOThread& thread, bool ascending);

    // The thread's folders become the union of all its messages' folders
    // (locally deleted drafts included); true when the set changed.
    static bool update_thread_folders(VKOThread& thread);
    // Rewrites is_thread_spam, is_thread_trash, all_is_local_draft and
    // has_local_draft from the visible messages.
    static void update_thread_flags(VKOThread& thread);
    // The bookkeeping step every writer of a thread's messages, their folders
    // or flags ends with: folders, flags when the folders changed, then the
    // thread-list rows.
    static void refresh_thread(VKOThread& thread, platform::entity::transaction& tx);

    // Joins the message to its thread, creating the thread when there is none;
    // the bool is true for a created thread. Throws the fetch's error.
    static std::pair<std::shared_ptr<VKOThread>, bool> attach_message_to_thread(
        const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOMessage>& message,
        platform::entity::transaction& tx);
    // Whether the id names a conversation Gmail knows: not the id given here
    // to the thread of a draft Gmail has not seen yet.
    static bool is_gmail_thread_id(std::string_view gmail_thread_id);
    // The account's thread with that Gmail thread id; none without an id.
    static std::shared_ptr<VKOThread> find_thread(const std::shared_ptr<VKOAccount>& account,
                                                  const std::optional<std::string>& gmail_thread_id,
                                                  platform::entity::transaction& tx);

    // The questions over threads (their derived folder union) or messages
    // (their own labels).
    static VKOFolderList folders_of_items(const VKOThreadList& items);
    static VKOFolderList folders_of_items(const VKOMessageList& items);
    static bool has_folder_type(const VKOThread& item, folder_type type);
    static bool has_folder_type(const VKOMessage& item, folder_type type);
    static bool any_in_inbox(const VKOThreadList& items);
    static bool any_in_inbox(const VKOMessageList& items);
    static bool any_in_unread_label(const VKOThreadList& items);
    static bool any_in_unread_label(const VKOMessageList& items);
    static bool any_starred(const VKOThreadList& items);
    static bool any_starred(const VKOMessageList& items);
    static bool any_in_drafts(const VKOThreadList& items);
    static bool any_in_drafts(const VKOMessageList& items);
    static bool all_in_drafts(const VKOThreadList& items);
    static bool all_in_drafts(const VKOMessageList& items);
    static bool all_in_trash(const VKOThreadList& threads);
    static bool all_in_spam(const VKOThreadList& threads);
    static bool any_local_draft(const VKOThreadList& threads, local_draft_kind which);
    // Threads: any in the unread label; messages: any with `unread` 1.
    static bool is_unread(const VKOThreadList& items);
    static bool is_unread(const VKOMessageList& items);
    // The visible local drafts of the threads that have no Gmail draft yet.
    static VKOMessageList messages_of_threads(const VKOThreadList& threads);

    // The thread's index row for the folder; a folder of the all-accounts
    // entry stands for the thread's own account's folder of the same type.
    static std::shared_ptr<VKOThreadSort> sort_row_for_folder(
        const std::shared_ptr<VKOThread>& thread, const std::shared_ptr<VKOFolder>& folder);
    static std::shared_ptr<VKOThreadSort> sort_row_with_folder_zguid(
        const std::vector<std::shared_ptr<VKOThreadSort>>& rows, const std::string& zguid);
    // The message that represents the thread in the folder (its newest visible
    // message without a folder).
    static std::shared_ptr<VKOMessage> latest_message_for_folder(
        const std::shared_ptr<VKOThread>& thread, const std::shared_ptr<VKOFolder>& folder);
    // The messages the thread shows in the folder, oldest first: in the drafts
    // folder its drafts, elsewhere the others; all of them when that leaves none.
    static VKOMessageList messages_for_folder(const VKOThread& thread,
                                              const std::shared_ptr<VKOFolder>& folder);
    // Folders by type, then path.
    static VKOFolderList sorted_folders(const VKOThread& item);
    static VKOFolderList sorted_folders(const VKOMessage& item);
    static std::vector<std::shared_ptr<VKOAttachment>> attachments_of_messages(
        const VKOThread& thread, attachment_type_filter filter, downloaded_filter downloaded);
};
