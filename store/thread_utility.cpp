#include "store/thread_utility.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "Core/logging/log.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/sort_thread_utility.h"

using platform::entity::key;

namespace {

// The Gmail thread id of a thread made here for a draft Gmail has not seen.
constexpr std::string_view local_thread_prefix = "LOCAL_GMAIL_THREAD_ID_";

bool has_type(const VKOFolderList& folders, folder_type type) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const auto& f) { return f->folderType() == raw_value(type); });
}

// A message without a date sorts as the oldest.
platform::entity::date sort_date(const VKOMessage& m) {
    return m.date().value_or(platform::entity::date::min());
}

template <class List>
VKOFolderList folders_of(const List& items) {
    VKOFolderList out;
    std::set<std::int64_t> seen;
    for (auto& item : items)
        for (auto& f : item->folders())
            if (seen.insert(f->row_id()).second) out.push_back(f);
    return out;
}

// From this many items on, a folder-type question over the window's
// selection is one query: reading each item's folders asks the store once
// per item, which a menu rebuilt for a thousand selected threads feels.
constexpr std::size_t kOneQueryFrom = 16;

// The items as constants of one query, when a question over them is best
// asked in one: none when the items are few, or are not all the main
// context's own objects read on the main thread (only that context may be
// asked there).
template <class List>
std::optional<platform::entity::constant_list> rows_for_one_query(const List& items) {
    if (items.size() < kOneQueryFrom || !platform::is_main_thread()) return std::nullopt;
    auto main = platform::entity::main_context::shared();
    if (!main) return std::nullopt;
    auto& context = main->objects();
    platform::entity::constant_list rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        if (!item || item->is_detached()) return std::nullopt;
        auto own = context.object_with_id(item->entity(), item->row_id());
        if (own.get() != static_cast<const platform::entity::object*>(item.get()))
            return std::nullopt;
        rows.emplace_back(item);
    }
    return rows;
}

// Whether any of `items` has a folder of `type`, asked of the store in one
// query (see rows_for_one_query).
template <class List>
std::optional<bool> any_of_type_in_one_query(const List& items, folder_type type) {
    auto rows = rows_for_one_query(items);
    if (!rows) return std::nullopt;
    auto& context = platform::entity::main_context::shared()->objects();
    std::vector<platform::entity::predicate> in_folder;
    for (const auto& folder :
         context.fetch({VKOFolder::entity_name, key("folderType") == raw_value(type)}))
        in_folder.push_back(key("folders").has(folder));
    if (in_folder.empty()) return false;
    using item_type = typename List::value_type::element_type;
    return context.count({item_type::entity_name,
                          key("self").in(std::move(*rows)) &&
                              platform::entity::predicate::any_of(std::move(in_folder))}) > 0;
}

// Whether a visible message of the threads is a local draft of the kind,
// asked of the store in one query (see rows_for_one_query).
std::optional<bool> any_local_draft_in_one_query(const VKOThreadList& threads,
                                                 local_draft_kind which) {
    auto rows = rows_for_one_query(threads);
    if (!rows) return std::nullopt;
    // As the objects read them: a missing number is 0.
    auto where = key("thread").in(std::move(*rows)) && key("local_draft") == 1 &&
                 (key("local_deleted_draft") == 0 || key("local_deleted_draft") == nullptr);
    if (which == local_draft_kind::editing)
        where = where && key("local_editing_draft") == 1;
    else if (which == local_draft_kind::idle)
        where = where && key("local_editing_draft") != 1;
    auto& context = platform::entity::main_context::shared()->objects();
    return context.count({VKOMessage::entity_name, std::move(where)}) > 0;
}

template <class List>
bool any_of_type(const List& items, folder_type type) {
    if (auto answer = any_of_type_in_one_query(items, type)) return *answer;
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& item) { return has_type(item->folders(), type); });
}

template <class List>
bool all_in_draft_folder(const List& items) {
    return std::all_of(items.begin(), items.end(), [](const auto& item) {
        return has_type(item->folders(), folder_type::draft);
    });
}

template <class Item>
VKOFolderList sorted(const Item& item) {
    auto folders = item.folders();
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        if (a->folderType() != b->folderType()) return a->folderType() < b->folderType();
        return a->path().value_or("") < b->path().value_or("");
    });
    return folders;
}

std::set<std::int64_t> row_ids(const VKOFolderList& folders) {
    std::set<std::int64_t> ids;
    for (auto& f : folders) ids.insert(f->row_id());
    return ids;
}

}  // namespace

VKOMessageList VKOThreadUtility::visible_messages(const VKOThread& thread) {
    VKOMessageList out;
    for (auto& m : thread.messages())
        if (m->local_deleted_draft() == 0) out.push_back(m);
    return out;
}

VKOMessageList VKOThreadUtility::visible_messages_of_threads(const VKOThreadList& threads) {
    VKOMessageList out;
    for (auto& t : threads) {
        auto v = visible_messages(*t);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

VKOMessageList VKOThreadUtility::messages_by_date(const VKOThread& thread, bool ascending) {
    auto messages = visible_messages(thread);
    std::stable_sort(messages.begin(), messages.end(), [&](const auto& a, const auto& b) {
        return ascending ? sort_date(*a) < sort_date(*b) : sort_date(*b) < sort_date(*a);
    });
    return messages;
}

bool VKOThreadUtility::update_thread_folders(VKOThread& thread) {
    // A thread without messages keeps no folders, so the clean-up finds it.
    auto messages = thread.messages();
    auto union_folders = folders_of(messages);
    auto current = thread.folders();
    auto wanted = row_ids(union_folders);
    auto have = row_ids(current);
    if (wanted == have) return false;
    for (auto& f : current)
        if (!wanted.count(f->row_id())) thread.remove_folders(f);
    for (auto& f : union_folders)
        if (!have.count(f->row_id())) thread.add_folders(f);
    thread.set_updateDate(std::chrono::system_clock::now());
    return true;
}

void VKOThreadUtility::update_thread_flags(VKOThread& thread) {
    auto visible = visible_messages(thread);
    auto all = [&](auto pred) { return std::all_of(visible.begin(), visible.end(), pred); };
    thread.set_is_thread_spam(all([](const auto& m) { return m->spam() != 0; }) ? 1 : 0);
    thread.set_is_thread_trash(
        !visible.empty() && all([](const auto& m) { return m->trash() != 0; }) ? 1 : 0);
    thread.set_all_is_local_draft(all([](const auto& m) { return m->local_draft() != 0; }) ? 1 : 0);
    thread.set_has_local_draft(std::any_of(visible.begin(), visible.end(),
                                           [](const auto& m) { return m->local_draft() == 1; })
                                   ? 1
                                   : 0);
}

void VKOThreadUtility::refresh_thread(VKOThread& thread, platform::entity::transaction& tx) {
    if (update_thread_folders(thread)) update_thread_flags(thread);
    VKOSortThreadUtility::update_thread_sort(thread, tx);
}

std::shared_ptr<VKOThread> VKOThreadUtility::find_thread(
    const std::shared_ptr<VKOAccount>& account, const std::optional<std::string>& gmail_thread_id,
    platform::entity::transaction& tx) {
    if (!gmail_thread_id) return nullptr;
    // Looked up by the id alone and matched to the account here: an account
    // holds every thread, so a look-up through the account column would scan
    // them all.
    for (auto& thread : tx.fetch<VKOThread>(key("gmailThreadId") == *gmail_thread_id))
        if (thread->account() == account) return thread;
    return nullptr;
}

bool VKOThreadUtility::is_gmail_thread_id(std::string_view gmail_thread_id) {
    return !gmail_thread_id.empty() && !gmail_thread_id.starts_with(local_thread_prefix);
}

std::pair<std::shared_ptr<VKOThread>, bool> VKOThreadUtility::attach_message_to_thread(
    const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOMessage>& message,
    platform::entity::transaction& tx) {
    auto thread = message->thread();
    if (!thread) thread = find_thread(account, message->gmailThreadId(), tx);
    if (!thread) {
        thread = tx.insert<VKOThread>();
        if (auto id = message->gmailThreadId()) {
            thread->set_gmailThreadId(id);
            thread->set_threadId(message->threadId());
        } else {
            // Drafts not yet on Gmail still need a thread of their own.
            thread->set_gmailThreadId(std::string(local_thread_prefix) +
                                      platform::entity::new_uuid_string());
        }
        thread->set_account(account);
        thread->set_date(message->date());
        thread->set_internal_date(message->internal_date());
        message->set_thread(thread);
        refresh_thread(*thread, tx);
        return {thread, true};
    }
    message->set_thread(thread);
    // A thread's date only moves forward, and never with a local draft.
    if (message->local_draft() == 0) {
        auto later = [](const auto& mine, const auto& theirs) {
            return mine && theirs && *mine > *theirs;
        };
        if (later(message->date(), thread->date())) thread->set_date(message->date());
        if (later(message->internal_date(), thread->internal_date()))
            thread->set_internal_date(message->internal_date());
    }
    refresh_thread(*thread, tx);
    return {thread, false};
}

VKOFolderList VKOThreadUtility::folders_of_items(const VKOThreadList& items) {
    return folders_of(items);
}
VKOFolderList VKOThreadUtility::folders_of_items(const VKOMessageList& items) {
    return folders_of(items);
}
bool VKOThreadUtility::has_folder_type(const VKOThread& item, folder_type type) {
    return has_type(item.folders(), type);
}
bool VKOThreadUtility::has_folder_type(const VKOMessage& item, folder_type type) {
    return has_type(item.folders(), type);
}
bool VKOThreadUtility::any_in_inbox(const VKOThreadList& items) {
    return any_of_type(items, folder_type::inbox);
}
bool VKOThreadUtility::any_in_inbox(const VKOMessageList& items) {
    return any_of_type(items, folder_type::inbox);
}
bool VKOThreadUtility::any_in_unread_label(const VKOThreadList& items) {
    return any_of_type(items, folder_type::unread);
}
bool VKOThreadUtility::any_in_unread_label(const VKOMessageList& items) {
    return any_of_type(items, folder_type::unread);
}
bool VKOThreadUtility::any_starred(const VKOThreadList& items) {
    return any_of_type(items, folder_type::starred);
}
bool VKOThreadUtility::any_starred(const VKOMessageList& items) {
    return any_of_type(items, folder_type::starred);
}
bool VKOThreadUtility::any_in_drafts(const VKOThreadList& items) {
    return any_of_type(items, folder_type::draft);
}
bool VKOThreadUtility::any_in_drafts(const VKOMessageList& items) {
    return any_of_type(items, folder_type::draft);
}
bool VKOThreadUtility::all_in_drafts(const VKOThreadList& items) {
    return all_in_draft_folder(items);
}
bool VKOThreadUtility::all_in_drafts(const VKOMessageList& items) {
    return all_in_draft_folder(items);
}

bool VKOThreadUtility::all_in_trash(const VKOThreadList& threads) {
    return std::all_of(threads.begin(), threads.end(), [](const auto& t) {
        auto visible = visible_messages(*t);
        return !visible.empty() && std::all_of(visible.begin(), visible.end(),
                                               [](const auto& m) { return m->trash() != 0; });
    });
}

bool VKOThreadUtility::all_in_spam(const VKOThreadList& threads) {
    return std::all_of(threads.begin(), threads.end(), [](const auto& t) {
        auto visible = visible_messages(*t);
        return std::all_of(visible.begin(), visible.end(),
                           [](const auto& m) { return m->spam() != 0; });
    });
}

bool VKOThreadUtility::any_local_draft(const VKOThreadList& threads, local_draft_kind which) {
    if (auto answer = any_local_draft_in_one_query(threads, which)) return *answer;
    for (auto& t : threads)
        for (auto& m : visible_messages(*t)) {
            if (m->local_draft() != 1) continue;
            if (which == local_draft_kind::any ||
                (which == local_draft_kind::editing) == (m->local_editing_draft() == 1))
                return true;
        }
    return false;
}

bool VKOThreadUtility::is_unread(const VKOThreadList& items) {
    return any_in_unread_label(items);
}

bool VKOThreadUtility::is_unread(const VKOMessageList& items) {
    return std::any_of(items.begin(), items.end(), [](const auto& m) { return m->unread() == 1; });
}

VKOMessageList VKOThreadUtility::messages_of_threads(const VKOThreadList& threads) {
    VKOMessageList out;
    for (auto& t : threads) {
        auto drafts = VKOMessageUtility::drafts_without_gmail_draft(visible_messages(*t));
        out.insert(out.end(), drafts.begin(), drafts.end());
    }
    return out;
}

std::shared_ptr<VKOThreadSort> VKOThreadUtility::sort_row_with_folder_zguid(
    const std::vector<std::shared_ptr<VKOThreadSort>>& rows, const std::string& zguid) {
    for (auto& row : rows) {
        auto folder = row->folder();
        if (folder && folder->zguid() == zguid) return row;
    }
    return nullptr;
}

std::shared_ptr<VKOThreadSort> VKOThreadUtility::sort_row_for_folder(
    const std::shared_ptr<VKOThread>& thread, const std::shared_ptr<VKOFolder>& folder) {
    if (!thread || !folder) return nullptr;
    auto thread_account = thread->account();
    auto folder_account = folder->account();
    if (!thread_account || !folder_account) return nullptr;
    auto target = folder;
    if (folder_account->accountType() == raw_value(account_type::all)) {
        auto type = folder_type_from_raw(folder->folderType());
        target = type ? VKOAccountFolderUtility::folder_of_type(*thread_account, *type) : nullptr;
        if (!target) return nullptr;
    }
    auto zguid = target->zguid();
    if (!zguid) return nullptr;
    return sort_row_with_folder_zguid(thread->sort_threads(), *zguid);
}

std::shared_ptr<VKOMessage> VKOThreadUtility::latest_message_for_folder(
    const std::shared_ptr<VKOThread>& thread, const std::shared_ptr<VKOFolder>& folder) {
    if (!thread) return nullptr;
    if (folder) {
        auto row = sort_row_for_folder(thread, folder);
        return row ? row->message() : nullptr;
    }
    auto newest = messages_by_date(*thread, false);
    return newest.empty() ? nullptr : newest.front();
}

VKOMessageList VKOThreadUtility::messages_for_folder(const VKOThread& thread,
                                                     const std::shared_ptr<VKOFolder>& folder) {
    bool draft_view = folder && folder->folderType() == raw_value(folder_type::draft);
    auto sorted_messages = messages_by_date(thread, true);
    VKOMessageList out;
    for (auto& m : sorted_messages) {
        auto folders = m->folders();
        if (folders.empty()) {
            log_warn("missing folders " + VKOMessageUtility::log_description(*m));
            continue;
        }
        if (has_type(folders, folder_type::draft) == draft_view) out.push_back(m);
    }
    return out.empty() ? sorted_messages : out;
}

VKOFolderList VKOThreadUtility::sorted_folders(const VKOThread& item) {
    return sorted(item);
}
VKOFolderList VKOThreadUtility::sorted_folders(const VKOMessage& item) {
    return sorted(item);
}

std::vector<std::shared_ptr<VKOAttachment>> VKOThreadUtility::attachments_of_messages(
    const VKOThread& thread, attachment_type_filter filter, downloaded_filter downloaded) {
    std::vector<std::shared_ptr<VKOAttachment>> out;
    for (auto& m : visible_messages(thread)) {
        auto a = VKOMessageUtility::message_attachments(*m, filter, downloaded);
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}
