/*
 * Gives an error its description from domain and code. error_description_key finds a fixed English
 * text or returns empty, and describe translates it or builds a generic sentence. The constructor
 * without a text uses that result, the other keeps the caller's text. error_alert_text builds a
 * second error from the same domain and code to tell the two apart, so describe must depend on
 * nothing else that varies from error to error.
 */
#include "Core/error/errors.h"

#include <functional>

#include "platform/foundation/localization.h"

namespace {
constexpr std::string_view kGeneric = "A generic error has occured";
}

std::string_view error_description_key(std::string_view domain, int code) {
    if (domain == error_domain<action_error>::name) return kGeneric;
    if (domain == error_domain<js_error>::name) {
        return code == static_cast<int>(js_error::invalid_action) ? "Invalid Action" : "";
    }
    if (domain == error_domain<data_error>::name) {
        switch (static_cast<data_error>(code)) {
            case data_error::invalid_email:
                return "Invalid Email";
            case data_error::account_mail_already_exist:
                return "Account already present";
            case data_error::cannot_tweet:
                return "Cannot post on Twitter";
            default:
                return kGeneric;
        }
    }
    if (domain == error_domain<gmail_error>::name &&
        code == static_cast<int>(gmail_error::missing_service)) {
        return "The desktop keyring no longer holds the sign-in of this account, so its mail "
               "cannot be fetched or sent. Sign in again to go on using it: in Preferences > "
               "Accounts, choose + and sign in with the same address. The account, its mail "
               "and its waiting changes stay.";
    }
    if (domain == error_domain<icon_error>::name &&
        code == static_cast<int>(icon_error::contacts_not_authorized)) {
        return "Kova Mail cannot read the desktop address book (evolution-data-server). Check "
               "that it is installed and running, then sync the contacts again.";
    }
    return {};
}

namespace {
// Domain "drop" with code 2 has no key and ends in "(Kova.drop error 2.)"; this ending is not
// translated.
std::string describe(const std::string& domain, int code) {
    std::string_view key = error_description_key(domain, code);
    if (!key.empty()) return platform::localized(key);
    // The generic text of an error without a description of its own.
    return platform::localized("The operation couldn’t be completed.") + " (Kova." + domain +
           " error " + std::to_string(code) + ".)";
}
}  // namespace

// describe reads domain_ because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so domain_ has to be declared before
// description_.
VKOError::VKOError(std::string domain, int code)
    : domain_(std::move(domain)), code_(code), description_(describe(domain_, code_)) {}

VKOError::VKOError(std::string domain, int code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

// The description is left out, so errors that differ in their text alone get the same hash.
std::size_t VKOError::hash() const noexcept {
    return std::hash<std::string>{}(domain_)*31u + static_cast<std::size_t>(code_);
}
