/*
 * Holds the process-wide OAuth registration, turns it into sign-in requests, and sorts batch
 * results into failures and successes. apply_gmail_defaults has to run first: the redirect scheme,
 * the client registration and the authorization request are all derived from the static fields it
 * fills. A failed sign-in goes through sign_in_error, which splits the failure into a log line and
 * a text for the user. The batch functions keep no state; those for failures all end in
 * collect_batch_errors, where the filtering and logging happen.
 */
#include "google/gmail_utility.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "google/local_info.h"
#include "platform/foundation/localization.h"
#include "platform/google/url_scheme.h"

std::string VKOGmailUtility::oauth_client_id;
std::string VKOGmailUtility::oauth_client_secret;
std::vector<std::string> VKOGmailUtility::oauth_scopes;
platform::oauth_service_configuration VKOGmailUtility::oauth_service;

void VKOGmailUtility::apply_gmail_defaults() {
    oauth_client_id = service_setting("oauth_client_id");
    oauth_client_secret = service_setting("oauth_client_secret");
    oauth_scopes = {
        "openid",
        "profile",
        "https://mail.google.com/",
        "https://www.googleapis.com/auth/gmail.settings.basic",
        "https://www.google.com/m8/feeds",
        "https://www.googleapis.com/auth/calendar",
    };
    oauth_service = {
        service_url_setting("google_authorize_url", "https://accounts.google.com/o/oauth2/v2/auth")
            .value_or(""),
        service_url_setting("google_token_url", "https://oauth2.googleapis.com/token").value_or(""),
    };
    VKOLocalInfo::shared().my_mail_chimp_list = newsletter_list_from_settings();
    // The client id must already be set here, since redirect_scheme is built from it; without an
    // id the scheme would name no client, so nothing is registered. A refused registration is only
    // logged, and the launch goes on.
    if (!oauth_client_id.empty() &&
        !platform::register_url_scheme_handler("kova.desktop", redirect_scheme()))
        log_verbose(
            "apply_gmail_defaults kova.desktop is not installed: the redirect scheme stays "
            "unregistered");
}

std::string VKOGmailUtility::google_apis_url() {
    return service_url_setting("google_apis_url", "https://www.googleapis.com").value_or("");
}

std::string VKOGmailUtility::google_contacts_url() {
    return service_url_setting("google_contacts_url", "https://www.google.com").value_or("");
}

platform::oauth_client_registration VKOGmailUtility::client_registration() {
    // Works on a copy, so the API roots read from the settings at this call never end up in the
    // shared oauth_service.
    auto service = oauth_service;
    service.api_roots = {google_apis_url()};
    if (auto contacts = google_contacts_url();
        !contacts.empty() && contacts != service.api_roots[0])
        service.api_roots.push_back(contacts);
    return {service, oauth_client_id, oauth_client_secret};
}

std::string VKOGmailUtility::redirect_scheme() {
    const std::string suffix = client_id_suffix;
    std::string rest = oauth_client_id;
    for (auto at = rest.find(suffix); at != std::string::npos; at = rest.find(suffix))
        rest.erase(at, suffix.size());
    std::string reversed;
    std::string_view labels = std::string_view(suffix).substr(1);
    // Takes the labels from the right, each with a dot after it, which gives
    // "com.googleusercontent.apps."; the identifier "123-abc" plus the suffix therefore ends as
    // "com.googleusercontent.apps.123-abc". The empty view set after the last label ends the loop.
    while (!labels.empty()) {
        auto dot = labels.rfind('.');
        auto label = dot == std::string_view::npos ? labels : labels.substr(dot + 1);
        reversed += std::string(label) + ".";
        labels = dot == std::string_view::npos ? std::string_view{} : labels.substr(0, dot);
    }
    return reversed + rest;
}

std::string VKOGmailUtility::redirect_address() {
    return redirect_scheme() + ":/oauthredirect";
}

platform::oauth_authorization_request VKOGmailUtility::make_authorization_request(
    const std::optional<std::string>& login_hint) {
    if (oauth_client_id.empty()) throw VKOError(gmail_error::create_ouath_config);
    platform::url_query_items additional;
    if (login_hint) additional.emplace_back("login_hint", *login_hint);
    try {
        return platform::make_oauth_authorization_request(
            client_registration(), oauth_scopes, redirect_address(), "code", std::move(additional));
    } catch (const platform::oauth_error& e) {
        // Only a rejected redirect is translated; every other OAuth error leaves here unchanged,
        // with its code intact.
        if (e.code() == platform::oauth_error_code::invalid_redirect_uri)
            throw VKOError(gmail_error::invalid_url);
        throw;
    }
}

std::exception_ptr VKOGmailUtility::sign_in_error(const platform::oauth_error& error) {
    const int code = error.numeric_code();
    // Tested before the switch below, whose default case would otherwise report a cancelled
    // sign-in as an unusable answer.
    if (code == -3 || code == -4) {
        log_error(std::string(platform::to_string(
                      platform::oauth_error_code::user_canceled_authorization_flow)) +
                  " error: " + error.what());
        return std::make_exception_ptr(VKOError(gmail_error::user_canceled));
    }
    log_error(std::string("present_authorization_request error: ") + error.what());
    using platform::oauth_error_code;
    // The view is read only after the switch, which works because each case points it at a string
    // literal; a std::string built inside a case would leave it dangling.
    std::string_view text;
    switch (error.code()) {
        case oauth_error_code::network_error:
            text =
                "Kova Mail could not reach Google to finish the sign-in. Check the connection to "
                "the internet, then sign in again.";
            break;
        case oauth_error_code::server_error:
            text =
                "Google could not finish the sign-in just now. Wait a few minutes, then sign in "
                "again.";
            break;
        case oauth_error_code::browser_open_error:
            text =
                "Kova Mail could not open a web browser for the sign-in. Choose a default web "
                "browser in the system settings, then sign in again.";
            break;
        case oauth_error_code::authorization_error:
        case oauth_error_code::token_error:
            text =
                "Google did not accept the sign-in. Sign in again; if it keeps failing, check "
                "that the computer's date and time are right.";
            break;
        default:
            text = "Google's answer to the sign-in could not be used. Sign in again.";
            break;
    }
    return std::make_exception_ptr(
        VKOError("oauth", error.numeric_code(), platform::localized(text)));
}

// None and an empty list differ: none means nothing failed, an empty list means each failure
// carried the ignored code.
std::optional<std::vector<platform::rest_error>> VKOGmailUtility::collect_batch_errors(
    const platform::batch_result& result, long ignored_code, bool keep_all) {
    if (result.failures.empty()) return std::nullopt;
    std::vector<platform::rest_error> errors;
    for (const auto& [id, error] : result.failures) {
        // A failure without a code is kept whatever ignored_code is. With ignored_code 404 and
        // keep_all false, failures coded 404 and 500 leave only the 500, and the 404 is not logged
        // either.
        if (!keep_all && error.code && *error.code == ignored_code) continue;
        log_error("collect_batch_errors batch error " + error.description());
        errors.push_back(error);
    }
    return errors;
}

std::vector<platform::rest_error> VKOGmailUtility::collect_all_batch_errors(
    const batch_results& results, long ignored_code, bool keep_all) {
    std::vector<platform::rest_error> all;
    for (const auto& result : results) {
        // A null entry adds nothing, and neither does a result without failures, so the combined
        // list cannot tell the two apart.
        if (!result) continue;
        if (auto errors = collect_batch_errors(*result, ignored_code, keep_all))
            all.insert(all.end(), errors->begin(), errors->end());
    }
    return all;
}

std::vector<std::exception_ptr> VKOGmailUtility::batch_errors(
    const platform::batch_result& result) {
    std::vector<std::exception_ptr> out;
    // The 0 has no effect here: keep_all is true, so a failure coded 0 is kept as well.
    if (auto errors = collect_batch_errors(result, 0, true))
        for (const auto& error : *errors) out.push_back(error.error());
    return out;
}

std::vector<platform::rest_object_ptr> VKOGmailUtility::batch_successes(
    const batch_results& results) {
    std::vector<platform::rest_object_ptr> out;
    for (const auto& result : results) {
        if (!result) continue;
        for (const auto& [id, object] : result->successes) out.push_back(object);
    }
    return out;
}
