/*
 * Turns raw numbers and texts into enum values and action types back into text. The `_from_raw`
 * functions are strict and return nullopt for a value they do not know. The `stored_` functions
 * build on them and put a fixed default in its place, so code reading a row always gets a usable
 * case. Numeric enums are checked against a list or a range, while action types are matched by
 * their position in a table of names.
 */
#include "store/model/enums.h"

#include <array>

namespace {
// For enums whose numbers need not be consecutive: only a listed case is accepted, whatever lies
// between.
template <class E, std::size_t N>
std::optional<E> find_case(std::int64_t raw, const std::array<E, N>& cases) {
    for (E e : cases) {
        if (static_cast<std::int64_t>(e) == raw) return e;
    }
    return std::nullopt;
}

// Both ends are included. This is right only for an enum without gaps between `first` and `last`,
// so a new case at either end needs new bounds at the call. The check is made on the full 64-bit
// number before the cast, so a huge value cannot wrap round into a valid case.
template <class E>
std::optional<E> in_range(std::int64_t raw, std::int64_t first, std::int64_t last) {
    if (raw < first || raw > last) return std::nullopt;
    return static_cast<E>(raw);
}

// The position is the enum value: "action_mark_as_read" at index 3 is the name of value 3. Keep
// the order equal to that of `vko_action_type` and insert a new name at the same place in both. A
// surplus name does not compile, but a missing one only leaves an empty text at the end. Changing
// a name makes text stored under the old one read as `none`.
constexpr std::array<std::string_view, vko_action_type_count> action_names = {
    "action_none",
    "action_archive",
    "action_trash",
    "action_mark_as_read",
    "action_mark_as_unread",
    "action_mark_as_starred",
    "action_mark_as_unstarred",
    "action_mark_as_spam",
    "action_mark_as_unspam",
    "action_delete",
    "action_modify_label",
    "action_move_to",
    "action_move_to_inbox",
    "action_archive_all",
    "action_clean_all",
    "action_snooze",
    "action_refresh",
    "action_compose",
    "action_reply",
    "action_replyall",
    "action_forward",
    "action_editor",
    "action_compose_custom",
    "action_send_menu_message",
    "action_send_menu_and_archive",
    "action_send_menu_attach_files",
    "action_send_menu_save_draft",
    "action_prev_message",
    "action_next_message",
    "action_show_select_message",
    "action_expand_thread",
    "action_toggle_quote",
    "action_toggle_thread_message",
    "action_prev_thread_message",
    "action_next_thread_message",
    "action_save_all_attachments",
    "action_fetch_icon",
    "action_show_thread_render",
    "action_show_render_folder",
    "action_show_message_content",
    "action_show_message_eml",
    "action_show_message_folder",
    "action_open_message",
    "action_modify_calendar",
    "action_find_draft",
    "action_get_draft",
    "action_create_draft",
    "action_update_draft",
    "action_delete_draft",
    "action_send_draft",
    "action_go_to_folder",
    "action_show_go_to_folder",
    "action_show_label_folder_menu",
    "action_show_move_folder_menu",
    "action_activate_search",
    "action_spacebar",
    "action_copy_address",
    "action_add_to_address_book",
    "action_search_address",
    "action_account_group",
    "action_group",
    "action_print",
    "action_separator",
    "action_thread_info",
};
}  // namespace

// A folder type missing from this list is read as `generic` by `stored_folder_type`, even if the
// enum has it.
std::optional<folder_type> folder_type_from_raw(std::int64_t raw) {
    using F = folder_type;
    return find_case(raw, std::array{F::inbox, F::starred, F::sent, F::draft, F::spam, F::trash,
                                     F::unread, F::important, F::all_mail, F::personal, F::updates,
                                     F::social, F::promotions, F::forums, F::generic});
}
std::optional<account_type> account_type_from_raw(std::int64_t raw) {
    return in_range<account_type>(raw, 0, 2);
}
std::optional<account_state> account_state_from_raw(std::int64_t raw) {
    return in_range<account_state>(raw, 0, 2);
}
std::optional<attachment_type_filter> attachment_type_filter_from_raw(std::int64_t raw) {
    return in_range<attachment_type_filter>(raw, 0, 2);
}
std::optional<push_condition> push_condition_from_raw(std::int64_t raw) {
    return in_range<push_condition>(raw, 0, 3);
}
std::optional<newsletter_condition> newsletter_condition_from_raw(std::int64_t raw) {
    return in_range<newsletter_condition>(raw, 0, 2);
}
// Starts at 1, so a raw 0 is not a case: it gives nullopt here and `new_` from
// `stored_composer_type`.
std::optional<composer_type> composer_type_from_raw(std::int64_t raw) {
    return in_range<composer_type>(raw, 1, 8);
}
std::optional<composer_style> composer_style_from_raw(std::int64_t raw) {
    return in_range<composer_style>(raw, 0, 2);
}
// Also starts at 1. No `stored_` function here supplies a default for it, so the caller decides
// what nullopt means.
std::optional<composer_status> composer_status_from_raw(std::int64_t raw) {
    return in_range<composer_status>(raw, 1, 5);
}
std::optional<vko_action_run_state> vko_action_run_state_from_raw(std::int64_t raw) {
    return in_range<vko_action_run_state>(raw, 0, 5);
}
std::optional<calendar_action> calendar_action_from_raw(std::int64_t raw) {
    return in_range<calendar_action>(raw, 0, 3);
}

// The index is not checked, so `t` must be a real case below `vko_action_type_count`. The view
// points to a literal and stays valid.
std::string_view action_type_raw_value(vko_action_type t) {
    return action_names[static_cast<std::size_t>(t)];
}

// The match is exact, including case and the "action_" prefix: "archive" gives nullopt, while
// "action_archive" gives the case with value 1.
std::optional<vko_action_type> action_type_from_raw(std::string_view raw) {
    for (std::size_t i = 0; i < action_names.size(); ++i) {
        if (action_names[i] == raw) return static_cast<vko_action_type>(i);
    }
    return std::nullopt;
}

folder_type stored_folder_type(std::int64_t raw) {
    return folder_type_from_raw(raw).value_or(folder_type::generic);
}
// Raw 2 is still a case of its own, but 3 or -1 falls back to `gmail`.
account_type stored_account_type(std::int64_t raw) {
    return account_type_from_raw(raw).value_or(account_type::gmail);
}
push_condition stored_push_condition(std::int64_t raw) {
    return push_condition_from_raw(raw).value_or(push_condition::p_none);
}
newsletter_condition stored_newsletter_condition(std::int64_t raw) {
    return newsletter_condition_from_raw(raw).value_or(newsletter_condition::none);
}
composer_type stored_composer_type(std::int64_t raw) {
    return composer_type_from_raw(raw).value_or(composer_type::new_);
}
composer_style stored_composer_style(std::int64_t raw) {
    return composer_style_from_raw(raw).value_or(composer_style::html);
}
calendar_action stored_calendar_action(std::int64_t raw) {
    return calendar_action_from_raw(raw).value_or(calendar_action::none);
}
// A null, an unknown text and "action_none" all end up as `none`. Code that must tell them apart
// should call `action_type_from_raw` itself.
vko_action_type stored_action_type(const std::optional<std::string>& raw) {
    if (!raw) return vko_action_type::none;
    return action_type_from_raw(*raw).value_or(vko_action_type::none);
}
