#include "actions/action_menu_infos.h"

#include "platform/layer/event.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/thread_utility.h"

namespace {

using T = vko_action_type;

void add(VKOActionUIInfoList& list, T type) {
    list.push_back(VKOActionUtility::ui_info(type));
}

// A separator is a fresh record with the defaults, never the cached one.
void add_separator(VKOActionUIInfoList& list) {
    VKOActionUIInfo separator;
    separator.action_type = T::separator;
    list.push_back(std::move(separator));
}

void add_all(VKOActionUIInfoList& list, std::initializer_list<T> types) {
    for (T type : types) type == T::separator ? add_separator(list) : add(list, type);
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
                     VKOThreadUtility::all_in_spam(threads));
}

bool editing_draft(const VKOThreadList& threads) {
    return VKOThreadUtility::any_local_draft(threads, local_draft_kind::editing);
}

}  // namespace

VKOMenuKey menu_key(std::string_view key, std::uint64_t mask) {
    VKOMenuKey out;
    if (key == "\b") {
        out.name = "BackSpace";
    } else if (key == "\n") {
        out.name = "Return";
    } else if (key == "[") {
        out.name = "bracketleft";
    } else if (key == "]") {
        out.name = "bracketright";
    } else if (key.size() == 1 &&
               ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) {
        out.name = std::string(key);
    } else {
        return out;
    }
    if (mask & (action_key_command | action_key_control))
        out.modifiers |= platform::modifier_control;
    if (mask & action_key_option) out.modifiers |= platform::modifier_alt;
    if (mask & action_key_shift) out.modifiers |= platform::modifier_shift;
    return out;
}

platform::menu_item VKOActionUtility::menu_item(
    const VKOActionUIInfo& info, std::any payload,
    std::function<void(const platform::menu_item&)> action) {
    if (info.action_type == T::separator) return platform::menu_item::make_separator();
    platform::menu_item item;
    item.title = info.name;
    auto key = menu_key(info.key_equivalent, info.key_equivalent_modifier_mask);
    item.key_equivalent = std::move(key.name);
    item.key_modifiers = key.modifiers;
    item.icon = info.image;
    item.callback = std::move(action);
    item.represented = VKOActionMenuObject{info, std::move(payload)};
    return item;
}

VKOActionUIInfoList VKOActionUtility::thread_menu_infos(const VKOThreadList& threads,
                                                        bool extended_test) {
    VKOActionUIInfoList list;
    if (!editing_draft(threads)) {
        add_all(list, {T::reply, T::reply_all, T::forward, T::separator});
        if (VKOThreadUtility::any_in_inbox(threads)) add(list, T::archive);
        if (!VKOThreadUtility::all_in_trash(threads)) add(list, T::trash);
        add_separator(list);
        add_thread_flags(list, threads);
        add_all(list, {T::separator, T::modify_label, T::move_to});
    }
    if (extended_test) add_all(list, {T::separator, T::thread_info});
    return list;
}

VKOActionUIInfoList VKOActionUtility::message_menu_infos(const VKOMessage& message) {
    VKOActionUIInfoList list;
    auto thread = message.thread();
    if (!thread) return list;
    if (!editing_draft({thread})) {
        const auto in = [&message](folder_type type) {
            return VKOMessageUtility::is_in_folder_type(message, type);
        };
        add(list, in(folder_type::inbox) ? T::archive : T::move_to_inbox);
        if (!in(folder_type::trash)) add(list, T::trash);
        add_all(list, {T::separator, T::modify_label, T::move_to, T::separator});
        add_flag_entries(list, in(folder_type::unread), in(folder_type::starred),
                         in(folder_type::spam));
    }
    add(list, T::print);
    return list;
}

VKOActionUIInfoList VKOActionUtility::address_menu_infos() {
    VKOActionUIInfoList list;
    add_all(list, {T::compose_custom, T::copy_address, T::add_to_address_book, T::search_address});
    return list;
}

VKOActionUIInfoList VKOActionUtility::app_menu_infos(const VKOThreadList& threads) {
    VKOActionUIInfoList list;
    add_all(list, {T::refresh_inbox_action, T::separator, T::compose, T::send_menu_attach_files,
                   T::send_menu_save_draft, T::send_menu_message, T::send_menu_and_archive,
                   T::separator});
    if (!threads.empty() && threads.front()) {
        const VKOThread& first = *threads.front();
        const auto count = first.messages().size();
        if (count >= 2) {
            if (count >= 4) add(list, T::expand_thread);
            add_all(list, {T::toggle_single_thread_message, T::toggle_quote, T::prev_thread_message,
                           T::next_thread_message});
            if (!VKOThreadUtility::attachments_of_messages(first, attachment_type_filter::all,
                                                           downloaded_filter::any)
                     .empty())
                add(list, T::save_all_attachments);
            add_separator(list);
        }
    }
    add_all(list, {T::prev_message, T::next_message, T::separator});
    if (!editing_draft(threads)) {
        add(list, VKOThreadUtility::any_in_inbox(threads) ? T::archive : T::move_to_inbox);
        if (!VKOThreadUtility::all_in_trash(threads)) add(list, T::trash);
        add_all(list, {T::separator, T::modify_label, T::move_to, T::separator});
        add_thread_flags(list, threads);
        add_all(list, {T::separator, T::reply, T::reply_all, T::forward});
    }
    add_separator(list);
    return list;
}

VKOSwipeUIInfo VKOActionUtility::swipe_ui_info(const VKOThreadList& threads) {
    const bool inbox = VKOThreadUtility::any_in_inbox(threads);
    const bool trash = VKOThreadUtility::all_in_trash(threads);
    const bool spam = VKOThreadUtility::all_in_spam(threads);
    const bool drafts = VKOThreadUtility::all_in_drafts(threads);
    const bool local = VKOThreadUtility::any_local_draft(threads, local_draft_kind::any);
    const bool editing = VKOThreadUtility::any_local_draft(threads, local_draft_kind::editing);
    VKOSwipeUIInfo choice{nullptr, nullptr};
    if (!drafts && !local) choice.first = &ui_info(inbox ? T::archive : T::move_to_inbox);
    if (trash || spam)
        choice.second = &ui_info(T::delete_);
    else if (!(drafts && editing))
        choice.second = &ui_info(T::trash);
    return choice;
}
