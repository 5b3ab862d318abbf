/*
 * Two constant tables carry the fixed knowledge: one gives a new row its type from the label id,
 * the other gives a stored type its name and icon. Rows keep the type as a raw number, so the
 * look-ups compare raw values. Inserting a row and renewing an existing one share the same counter
 * step. The reset works in two passes: it first changes the messages while collecting their
 * threads, then refreshes each collected thread once.
 */
#include "sync/folder_utility.h"

#include <set>

#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

namespace {

// `visible` decides whether folder_from_label writes folder_visible as 1; with false the field is
// left as the insert made it.
struct system_label {
    const char* id;
    folder_type type;
    bool visible;
};

// A label id that is not listed here leaves the folder generic. all_mail has a look below but no
// label id here, so folder_from_label does not produce it.
constexpr system_label k_system_labels[] = {
    {"UNREAD", folder_type::unread, false},
    {"STARRED", folder_type::starred, true},
    {"SENT", folder_type::sent, true},
    {"INBOX", folder_type::inbox, true},
    {"DRAFT", folder_type::draft, true},
    {"SPAM", folder_type::spam, true},
    {"TRASH", folder_type::trash, true},
    {"IMPORTANT", folder_type::important, false},
    {"CATEGORY_PERSONAL", folder_type::personal, false},
    {"CATEGORY_UPDATES", folder_type::updates, false},
    {"CATEGORY_SOCIAL", folder_type::social, false},
    {"CATEGORY_PROMOTIONS", folder_type::promotions, false},
    {"CATEGORY_FORUMS", folder_type::forums, false},
};

// `name` is the key handed to platform::localized, while `icon` is returned as it stands.
struct folder_look {
    folder_type type;
    const char* name;
    const char* icon;
};

// generic has no entry: display_name answers for it before the look-up, and folder_icon falls back
// to its default. A new type needs an entry here, or it shows as "Unknown".
constexpr folder_look k_looks[] = {
    {folder_type::inbox, "Inbox", "f_inbox"},
    {folder_type::starred, "Starred", "f_starred"},
    {folder_type::sent, "Sent", "f_sent"},
    {folder_type::draft, "Draft", "f_drafts"},
    {folder_type::spam, "Spam", "f_spam"},
    {folder_type::trash, "Trash", "f_trash"},
    {folder_type::unread, "Unread", "f_unread"},
    {folder_type::important, "Important", "f_important"},
    {folder_type::all_mail, "All Mail", "f_allmail"},
    {folder_type::personal, "Personal", "f_personal"},
    {folder_type::updates, "Updates", "f_updates"},
    {folder_type::social, "Social", "f_social"},
    {folder_type::promotions, "Promotions", "f_promotions"},
    {folder_type::forums, "Forums", "f_forum"},
};

// Takes the raw number because a row may store one that matches no entry, which gives null. The
// pointer leads into the constant table and stays valid.
const folder_look* look_of(std::int16_t raw) {
    for (const auto& look : k_looks)
        if (raw_value(look.type) == raw) return &look;
    return nullptr;
}

}  // namespace

std::shared_ptr<VKOFolder> VKOFolderUtility::folder_from_label(
    const std::shared_ptr<VKOAccount>& account, const VKOGmailLabel& label,
    platform::entity::transaction& tx) {
    // There is no search for an existing row, so a second call with the same label makes a second
    // folder.
    auto folder = tx.insert<VKOFolder>();
    folder->set_account(account);
    folder->set_path(label.name);
    std::string name;
    if (label.name) {
        // "Work/Clients/North" is cut after the last slash and gives "North"; "Inbox" has no slash
        // and is taken whole; "Work/" gives an empty name.
        auto slash = label.name->rfind('/');
        name = slash == std::string::npos ? *label.name : label.name->substr(slash + 1);
    }
    // For a label without a name this stores an empty string, while the path set above is stored
    // as absent.
    folder->set_name(name);
    folder->set_gmailLabelId(label.id);
    folder->set_gmailLabelListVisibility(label.labelListVisibility);
    folder->set_gmailMessageListVisibility(label.messageListVisibility);
    folder->set_gmailOwner(label.type);
    folder->set_folder_color(label.color ? label.color->textColor : std::nullopt);
    folder->set_folder_bg_color(label.color ? label.color->backgroundColor : std::nullopt);
    update_counters(*folder, label);
    // Set before the search so that user labels and labels without an id also get a type; a match
    // below replaces it.
    folder->set_folderType(raw_value(folder_type::generic));
    for (const auto& system : k_system_labels) {
        // An absent id differs from every entry, so such a label runs through the whole table and
        // stays generic.
        if (label.id != system.id) continue;
        folder->set_folderType(raw_value(system.type));
        if (system.visible) folder->set_folder_visible(1);
        break;
    }
    return folder;
}

// The test is on presence, not on the number: a counter of 0 is written, and only an absent one
// leaves the stored value.
void VKOFolderUtility::update_counters(VKOFolder& folder, const VKOGmailLabel& label) {
    if (label.messagesTotal) folder.set_gmailMessagesTotal(*label.messagesTotal);
    if (label.messagesUnread) folder.set_gmailMessagesUnread(*label.messagesUnread);
    if (label.threadsTotal) folder.set_gmailThreadsTotal(*label.threadsTotal);
    if (label.threadsUnread) folder.set_gmailThreadsUnread(*label.threadsUnread);
}

// Built on the first call and handed out by reference; its order is also the order of
// counter_folders.
const std::vector<folder_type>& VKOFolderUtility::counter_folder_types() {
    static const std::vector<folder_type> types = {folder_type::inbox, folder_type::starred,
                                                   folder_type::spam,  folder_type::draft,
                                                   folder_type::trash, folder_type::sent};
    return types;
}

std::vector<std::shared_ptr<VKOFolder>> VKOFolderUtility::counter_folders(
    const VKOAccount& account) {
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (auto type : counter_folder_types())
        if (auto folder = VKOAccountFolderUtility::folder_of_type(account, type))
            out.push_back(folder);
    return out;
}

// Must run before new listings fill the folder again, since it takes the folder from messages
// without asking Gmail. The thread refresh comes last because it has to see the final state of the
// messages.
void VKOFolderUtility::resync_folder(VKOFolder& folder, platform::entity::transaction& tx) {
    // 0 is the value the history listing treats as no starting point, and raise_history_id
    // replaces it with the next larger candidate.
    folder.set_gmailHistoryId(0);
    // Both lists are read up front, because the steps below change the membership they are drawn
    // from.
    auto threads = folder.threads();
    auto messages = folder.messages();
    // remove_folders takes a shared pointer, so the folder must already be owned by one when this
    // is called.
    auto self = std::static_pointer_cast<VKOFolder>(folder.shared_from_this());
    bool drafts = folder.folderType() == raw_value(folder_type::draft);
    std::set<std::int64_t> seen_threads;
    std::vector<std::shared_ptr<VKOThread>> touched;

    // A local draft not online, or open in a composer, holds changes Gmail
    // may not have seen: no listing of Drafts can speak for it, and marked
    // deleted it would be purged with them at the next start.
    auto unsent = [drafts](const VKOMessage& message) {
        // Outside the drafts folder this is false without asking, so the exception protects drafts
        // only there.
        return drafts && VKOMessageUtility::is_draft_only_here(message);
    };
    // A message can come by twice, through its thread and through the folder's own list. The
    // second visit finds the folder already removed, and seen_threads keeps its thread from being
    // collected again.
    auto message_step = [&](VKOMessage& message) {
        if (unsent(message)) return;
        message.remove_folders(self);
        auto* local = dynamic_cast<VKOLocalMessage*>(&message);
        VKOMessageUtility::update_flags_from_folders(message, tx);
        // Read after the removal, so it tells what is left: a message that was only in this folder
        // counts as folderless, one that is also in Starred does not.
        bool folderless = message.folders().empty();
        if (local && (drafts || folderless)) {
            local->set_local_deleted_draft(1);
            local->set_draft_is_online(0);
        }
        // Threads are told apart by row id; a message without a thread adds nothing to refresh.
        if (auto thread = message.thread(); thread && seen_threads.insert(thread->row_id()).second)
            touched.push_back(thread);
    };
    for (auto& thread : threads)
        for (auto& message : thread->messages()) message_step(*message);
    for (auto& message : messages) {
        if (unsent(*message)) continue;
        if (auto* local = dynamic_cast<VKOLocalMessage*>(message.get()))
            local->set_local_deleted_draft(1);
        message_step(*message);
    }
    // Once per thread, after all its messages changed: the same end state as
    // after each message, without rebuilding a long thread's rows per message.
    for (auto& thread : touched) VKOThreadUtility::refresh_thread(*thread, tx);
}

// A generic folder shows its whole path, such as "Work/Clients/North", not the short name. Other
// types ignore the label's own name and show the localized one from the table.
std::string VKOFolderUtility::display_name(const std::shared_ptr<const VKOFolder>& folder) {
    if (!folder) return platform::localized("Unknown");
    if (folder->folderType() == raw_value(folder_type::generic)) {
        if (auto path = folder->path()) return *path;
        return platform::localized("Unknown");
    }
    if (const auto* look = look_of(folder->folderType())) return platform::localized(look->name);
    return platform::localized("Unknown");
}

// Generic folders and types without an entry get the plain "folder" icon.
std::string VKOFolderUtility::folder_icon(const VKOFolder& folder) {
    if (const auto* look = look_of(folder.folderType())) return look->icon;
    return "folder";
}

std::shared_ptr<VKOGmailLabelColor> VKOFolderUtility::folder_label_color(
    const std::shared_ptr<const VKOFolder>& folder) {
    // Gmail colours a label by its background; the text colour only keeps
    // the name readable on it.
    if (!folder) return nullptr;
    return VKOGmailPalette::shared().entry(folder->folder_bg_color());
}

// The light grey covers both a null folder and a colour for which the palette gives no entry.
platform::color VKOFolderUtility::folder_color(const std::shared_ptr<const VKOFolder>& folder) {
    auto entry = folder_label_color(folder);
    return entry ? entry->color() : VKOGmailLabelColor::light_gray;
}
