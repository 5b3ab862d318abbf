#include "actions/action_menu_infos.h"

#include "actions/action_utility.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

namespace {

using T = vko_action_type;

void add(VKOActionUIInfoList& list, T type) {
    list.push_back(VKOActionUtility::ui_info(type));
}

// Read, star and spam, each the one that changes the selection.
void add_flag_entries(VKOActionUIInfoList& list, bool unread, bool starred, bool spam) {
    add(list, unread ? T::mark_as_read : T::mark_as_unread);
    add(list, starred ? T::mark_as_unstarred : T::mark_as_starred);
    add(list, spam ? T::mark_as_unspam : T::mark_as_spam);
}

void add_thread_flags(VKOActionUIInfoList& list, const VKOThreadList& threads) {
    add_flag_entries(list, VKOThreadUtility::any_in_unread_label(threads),
                     VKOThreadUtility::any_starred(threads),
                     !threads.empty() && VKOThreadUtility::all_in_spam(threads));
}

bool editing_draft(const VKOThreadList& threads) {
    return VKOThreadUtility::any_local_draft(threads, local_draft_kind::editing);
}

}  // namespace

VKOActionUIInfoList VKOActionMenuInfos::app_menu_infos(const VKOThreadList& threads) {
    VKOActionUIInfoList list;
    for (T type :
         {T::refresh_inbox_action, T::separator, T::compose, T::send_menu_attach_files,
          T::send_menu_save_draft, T::send_menu_message, T::send_menu_and_archive, T::separator})
        add(list, type);
    if (!threads.empty() && threads.front()) {
        const VKOThread& first = *threads.front();
        const auto count = VKOThreadUtility::visible_messages(first).size();
        if (count > 1) {
            if (count > 3) add(list, T::expand_thread);
            for (T type : {T::toggle_single_thread_message, T::toggle_quote, T::prev_thread_message,
                           T::next_thread_message})
                add(list, type);
            if (!VKOThreadUtility::attachments_of_messages(first, attachment_type_filter::all,
                                                           downloaded_filter::any)
                     .empty())
                add(list, T::save_all_attachments);
            add(list, T::separator);
        }
    }
    for (T type : {T::prev_message, T::next_message, T::separator}) add(list, type);
    if (editing_draft(threads)) return list;
    add(list, VKOThreadUtility::any_in_inbox(threads) ? T::archive : T::move_to_inbox);
    if (threads.empty() || !VKOThreadUtility::all_in_trash(threads)) add(list, T::trash);
    for (T type : {T::separator, T::modify_label, T::move_to, T::separator}) add(list, type);
    add_thread_flags(list, threads);
    for (T type : {T::separator, T::reply, T::reply_all, T::forward, T::separator}) add(list, type);
    return list;
}

VKOActionUIInfoList VKOActionMenuInfos::thread_menu_infos(const VKOThreadList& threads,
                                                          bool extended_test) {
    VKOActionUIInfoList list;
    if (!editing_draft(threads)) {
        for (T type : {T::reply, T::reply_all, T::forward, T::separator}) add(list, type);
        if (VKOThreadUtility::any_in_inbox(threads)) add(list, T::archive);
        if (threads.empty() || !VKOThreadUtility::all_in_trash(threads)) add(list, T::trash);
        add(list, T::separator);
        add_thread_flags(list, threads);
        for (T type : {T::separator, T::modify_label, T::move_to}) add(list, type);
    }
    if (extended_test) {
        add(list, T::separator);
        add(list, T::thread_info);
    }
    return list;
}

VKOActionUIInfoList VKOActionMenuInfos::message_menu_infos(const VKOMessage& message) {
    VKOActionUIInfoList list;
    auto thread = message.thread();
    if (!thread) return list;
    if (editing_draft({thread})) {
        add(list, T::print);
        return list;
    }
    const auto in = [&message](folder_type type) {
        return VKOThreadUtility::has_folder_type(message, type);
    };
    add(list, in(folder_type::inbox) ? T::archive : T::move_to_inbox);
    if (!in(folder_type::trash)) add(list, T::trash);
    for (T type : {T::separator, T::modify_label, T::move_to, T::separator}) add(list, type);
    add_flag_entries(list, in(folder_type::unread), in(folder_type::starred),
                     in(folder_type::spam));
    add(list, T::print);
    return list;
}

VKOActionUIInfoList VKOActionMenuInfos::address_menu_infos() {
    VKOActionUIInfoList list;
    for (T type : {T::compose_custom, T::copy_address, T::add_to_address_book, T::search_address})
        add(list, type);
    return list;
}
