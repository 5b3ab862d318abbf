// The enumerations whose 16-bit raw values (or texts) entity attributes hold.
// The raw values are a file format: never renumber a case. Each `*_from_raw`
// fails (no value) outside the enumeration; readers pick their own fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

enum class folder_type : std::int16_t {
    inbox = 1,
    starred = 2,
    sent = 3,
    draft = 4,
    spam = 5,
    trash = 6,
    unread = 7,
    important = 8,
    all_mail = 50,
    personal = 300,
    updates = 301,
    social = 302,
    promotions = 303,
    forums = 304,
    generic = 2000,
};

enum class account_type : std::int16_t { none = 0, all = 1, gmail = 2 };
enum class account_state : std::int16_t { disabled = 0, enabled = 1, all = 2 };
enum class attachment_type_filter : std::int16_t { all = 0, external = 1, not_external = 2 };
enum class push_condition : std::int16_t { p_none = 0, p_remove = 1, p_add = 2, p_done = 3 };
enum class newsletter_condition : std::int16_t { none = 0, waiting = 1, done = 2 };
enum class composer_type : std::int16_t {
    new_ = 1,  // `new`
    reply = 2,
    reply_all = 3,
    forward = 4,
    editor = 5,
    mail_to = 6,
    url = 7,
    custom = 8,
};
// The kinds of a message's recipients and header fields in the composer.
enum class recipient_type : std::int16_t {
    from = 0,
    to = 1,
    cc = 2,
    bcc = 3,
    replyto = 4,
    subject = 5,
    date = 6,
};
enum class composer_style : std::int16_t { plain = 0, html = 1, markdown = 2 };
enum class composer_status : std::int16_t {
    draft = 1,
    sending = 2,
    canceled = 3,
    sent = 4,
    error = 5
};
enum class vko_action_run_state : std::int16_t {
    created = 0,
    running = 1,
    retryng = 2,
    done = 3,
    failed = 4,
    canceled = 5,
};
enum class calendar_action : std::int16_t { none = 0, accept = 1, deny = 2, maybe = 3 };

// The action vocabulary in its significant order (the index is the case
// position). `delete_` stands for the case `delete`.
enum class vko_action_type : std::int16_t {
    none,
    archive,
    trash,
    mark_as_read,
    mark_as_unread,
    mark_as_starred,
    mark_as_unstarred,
    mark_as_spam,
    mark_as_unspam,
    delete_,
    modify_label,
    move_to,
    move_to_inbox,
    archive_all,
    clean_all,
    snooze,
    refresh_inbox_action,
    compose,
    reply,
    reply_all,
    forward,
    editor,
    compose_custom,
    send_menu_message,
    send_menu_and_archive,
    send_menu_attach_files,
    send_menu_save_draft,
    prev_message,
    next_message,
    show_select_message,
    expand_thread,
    toggle_quote,
    toggle_single_thread_message,
    prev_thread_message,
    next_thread_message,
    save_all_attachments,
    fetch_icon,
    show_thread_render,
    show_render_folder,
    show_message_render_content,
    show_message_eml,
    show_message_folder,
    open_message,
    modify_calendar,
    find_draft,
    get_draft,
    create_draft,
    update_draft,
    delete_draft,
    send_draft,
    go_to_folder,
    show_go_to_folder,
    show_label_folder_menu,
    show_move_folder_menu,
    activate_search,
    spacebar,
    copy_address,
    add_to_address_book,
    search_address,
    act_account_group,
    act_group,
    print,
    separator,
    thread_info,
};
inline constexpr int vko_action_type_count = 64;

template <class E>
requires std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, std::int16_t>
constexpr std::int16_t raw_value(E e) {
    return static_cast<std::int16_t>(e);
}

std::optional<folder_type> folder_type_from_raw(std::int64_t raw);
std::optional<account_type> account_type_from_raw(std::int64_t raw);
std::optional<account_state> account_state_from_raw(std::int64_t raw);
std::optional<attachment_type_filter> attachment_type_filter_from_raw(std::int64_t raw);
std::optional<push_condition> push_condition_from_raw(std::int64_t raw);
std::optional<newsletter_condition> newsletter_condition_from_raw(std::int64_t raw);
std::optional<composer_type> composer_type_from_raw(std::int64_t raw);
std::optional<composer_style> composer_style_from_raw(std::int64_t raw);
std::optional<composer_status> composer_status_from_raw(std::int64_t raw);
std::optional<vko_action_run_state> vko_action_run_state_from_raw(std::int64_t raw);
std::optional<calendar_action> calendar_action_from_raw(std::int64_t raw);

// "action_" + the case name, or one of the six fixed exceptions.
std::string_view action_type_raw_value(vko_action_type t);
// Exact, case-sensitive match of the whole text.
std::optional<vko_action_type> action_type_from_raw(std::string_view raw);

// Stored raw values read back with the fallbacks of the snapshots: a value
// outside the enumeration (or an absent action type) reads as the fallback.
folder_type stored_folder_type(std::int64_t raw);                           // generic
account_type stored_account_type(std::int64_t raw);                         // gmail
push_condition stored_push_condition(std::int64_t raw);                     // p_none
newsletter_condition stored_newsletter_condition(std::int64_t raw);         // none
composer_type stored_composer_type(std::int64_t raw);                       // new
composer_style stored_composer_style(std::int64_t raw);                     // html
calendar_action stored_calendar_action(std::int64_t raw);                   // none
vko_action_type stored_action_type(const std::optional<std::string>& raw);  // none
