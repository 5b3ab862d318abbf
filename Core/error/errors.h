// The error enumerations of Kova and VKOError, the exception that carries one
// of their values (or a failure of a platform layer) through operation bodies.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

enum class html_manager_error { invalid_resource };

enum class login_error { cancel, state_mismatch, missing_code, missing_configuration };

enum class generic_error {
    generic_error,
    invalid_directory,
    missing_directory,
    invalid_image,
    missing_environment,
    missing_apn_token,
    missing_device_type,
};

enum class attachment_error {
    not_downloaded,
    missing_path,
    parse_tnef,
    parse_mime_message,
    invalid_mime_attachment,
    invalid_mime_attachment_data,
    invalid_cal_event,
    no_cal_events,
};

enum class imap_error { missing_session, missing_idle_op, missing_finfo_op };

enum class gmail_error {
    invalid_url,
    user_canceled,
    create_ouath_config,
    no_query,
    missing_query,
    invalid_calendar_id,
    invalid_calendar_event_uid,
    skip_execute_query,
    missing_oauth_state,
    missing_service,
    missing_batch_result,
    missing_calendar_event,
    missing_calendar_event_action,
    missing_watch_response,
    missing_response,
    history_404,
};

enum class path_error {
    invalid_path,
    invalid_app_path,
    invalid_data_path,
    invalid_file_path,
    invalid_render_path,
    already_exist,
};

enum class icon_error {
    missing_mail,
    missing_path,
    missing_message,
    contacts_not_authorized,
    wrong_avatar_url,
};

enum class draft_error {
    missing_selected_folder,
    missing_selected_folder_account,
    missing_draft_folder,
    missing_sender_account,
    missing_sender_mail,
    missing_sender,
    missing_enabled_accounts,
    missing_composer_info,
    missing_composer_message,
    missing_draft,
    missing_draft_shadow,
    missing_gmail_draft,
    missing_recipient,
    missing_mime,
    cannot_create_draft,
    cannot_delete_recipient,
};

enum class operation_error { invalid_input, invalid_parameter, not_implemented, missing_operation };

enum class render_error {
    missing_render_path,
    missing_render_url,
    missing_html_template,
    missing_thread,
    missing_messages,
};

enum class action_error {
    cannot_execute_none,
    cannot_execute_unmapped,
    cannot_execute_group,
    cannot_execute_action_operation_mismatch,
    missing_action,
    missing_undo_action,
    action_is_not_undoable,
    action_is_not_redoable,
    missing_run_action_info,
    missing_action_type,
    missing_sub_actions,
    missing_selected_folder,
    missing_current_folder,
    missing_threads,
    missing_messages,
    missing_threads_messages,
    missing_account,
    missing_messageid,
    missing_folderid,
    missing_threadid,
    missing_zguid,
};

enum class js_error { invalid_action };

enum class data_error {
    bypass_op,
    generic_error,
    invalid_email,
    account_mail_already_exist,
    missing_sendas,
    missing_email,
    missing_token_data,
    missing_identifier,
    missing_data,
    missing_account_info,
    missing_transaction,
    missing_account,
    missing_aliases,
    missing_accounts,
    missing_labels,
    missing_folders,
    missing_folder,
    missing_folder_crud,
    missing_signature,
    missing_message,
    missing_messages,
    missing_thread,
    missing_threads,
    missing_thread_id,
    missing_zguid,
    missing_messageid,
    missing_attachment,
    missing_attachment_data,
    missing_attachments,
    missing_attachmentid,
    missing_historyid,
    missing_labelid,
    missing_history_list,
    missing_history,
    missing_body_part,
    missing_color,
    missing_account_state,
    missing_folder_type,
    missing_date,
    missing_add_account_choice,
    missing_search_info,
    missing_search_index,
    cannot_create_address,
    cannot_save_attachment_to_disk,
    cannot_tweet,
    app_cycle_not_active,
    missing_filter_info,
    missing_refresh_info,
    missing_multiple_refresh_info,
    missing_add_account_view_controller,
    missing_operation,
    unsupported_configuration,
    server_registration,
    invalid_calendar,
};

// The domain name of each enumeration: the enumeration's own name.
template <class E>
struct error_domain;
#define KOVA_ERROR_DOMAIN(E)                         \
    template <>                                      \
    struct error_domain<E> {                         \
        static constexpr std::string_view name = #E; \
    };
KOVA_ERROR_DOMAIN(html_manager_error)
KOVA_ERROR_DOMAIN(login_error)
KOVA_ERROR_DOMAIN(generic_error)
KOVA_ERROR_DOMAIN(attachment_error)
KOVA_ERROR_DOMAIN(imap_error)
KOVA_ERROR_DOMAIN(gmail_error)
KOVA_ERROR_DOMAIN(path_error)
KOVA_ERROR_DOMAIN(icon_error)
KOVA_ERROR_DOMAIN(draft_error)
KOVA_ERROR_DOMAIN(operation_error)
KOVA_ERROR_DOMAIN(render_error)
KOVA_ERROR_DOMAIN(action_error)
KOVA_ERROR_DOMAIN(js_error)
KOVA_ERROR_DOMAIN(data_error)
#undef KOVA_ERROR_DOMAIN

template <class E>
concept ErrorEnum = requires { error_domain<E>::name; };

// English description of a case (before localisation); empty when the
// enumeration leaves it to the generic text.
std::string_view error_description_key(std::string_view domain, int code);

// A failure: the enumeration it belongs to (domain), the case position (code)
// and the localised description. Platform layers build values with a domain
// of their own ("http", "sqlite", ...) and their own text. Equality and hash
// use domain and code only. Never put a secret into the description.
class VKOError : public std::exception {
public:
    template <ErrorEnum E>
    VKOError(E e)  // NOLINT(google-explicit-constructor): thrown as `throw VKOError(case)`
        : VKOError(std::string(error_domain<E>::name), static_cast<int>(e)) {}

    VKOError(std::string domain, int code);
    VKOError(std::string domain, int code, std::string description);

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::string& localized_description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    template <ErrorEnum E>
    bool is(E e) const noexcept {
        return code_ == static_cast<int>(e) && domain_ == error_domain<E>::name;
    }
    template <ErrorEnum E>
    bool operator==(E e) const noexcept {
        return is(e);
    }
    bool operator==(const VKOError& other) const noexcept {
        return code_ == other.code_ && domain_ == other.domain_;
    }
    std::size_t hash() const noexcept;

private:
    std::string domain_;
    int code_;
    std::string description_;
};

template <>
struct std::hash<VKOError> {
    std::size_t operator()(const VKOError& e) const noexcept { return e.hash(); }
};
