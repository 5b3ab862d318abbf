// The OAuth client registration every sign-in uses, and the functions that
// read the part failures and successes of batch results.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/google/oauth_request.h"
#include "platform/google/rest_query.h"

class VKOGmailUtility {
  public:
    // Written once at launch by apply_gmail_defaults, read afterwards.
    static std::string oauth_client_id;
    static std::string oauth_client_secret;
    static std::vector<std::string> oauth_scopes;
    // Google's authorization and token endpoints.
    static platform::oauth_service_configuration oauth_service;

    // Google's fixed client-identifier suffix of installed applications.
    static constexpr const char* client_id_suffix = ".apps.googleusercontent.com";

    // Fills the registration from the settings "oauth_client_id",
    // "oauth_client_secret" (neither has a built-in value),
    // "google_authorize_url" and "google_token_url", and the six scopes; and
    // the newsletter list of VKOLocalInfo from "newsletter_list_id".
    static void apply_gmail_defaults();

    // The Google APIs endpoint (setting "google_apis_url"), read at each call.
    static std::string google_apis_url();
    // The Google contacts feed's endpoint (setting "google_contacts_url").
    static std::string google_contacts_url();

    // The reverse-client-identifier redirect: the suffix's labels reversed,
    // a dot, the identifier without the suffix, ":/oauthredirect".
    static std::string redirect_address();
    // The scheme of that redirect, which Kova registers as its URL handler.
    static std::string redirect_scheme();

    // The OAuth endpoints and the registration, as the client needs them for
    // an authorization and every later token request.
    static platform::oauth_client_registration client_registration();

    // An authorization request for the registration with a fresh state and
    // PKCE verifier, asking Google to start on `login_hint` when given.
    // Throws gmail_error.create_ouath_config without a client id and
    // gmail_error.invalid_url when the redirect is not a valid URL.
    static platform::oauth_authorization_request make_authorization_request(
        const std::optional<std::string>& login_hint);

    // The error a sign-in reports for a failure of the OAuth client: the two
    // cancellation codes (-3 and -4) become gmail_error.user_canceled; every
    // other failure becomes an "oauth" error with the client's code, told in
    // our own words (what happened, what to do), never in the server's text,
    // which goes to the log only.
    static std::exception_ptr sign_in_error(const platform::oauth_error& error);

    using batch_results = std::vector<std::shared_ptr<const platform::batch_result>>;

    // None when the result has no failures; else its failures without those
    // whose code is `ignored_code` (unless keep_all), each logged.
    static std::optional<std::vector<platform::rest_error>> collect_batch_errors(
        const platform::batch_result& result, long ignored_code, bool keep_all);
    static std::vector<platform::rest_error> collect_all_batch_errors(const batch_results& results,
                                                                      long ignored_code,
                                                                      bool keep_all);
    // Every failure of the result as a platform error, each logged.
    static std::vector<std::exception_ptr> batch_errors(const platform::batch_result& result);
    static std::vector<platform::rest_object_ptr> batch_successes(const batch_results& results);

    VKOGmailUtility() = delete;
};
