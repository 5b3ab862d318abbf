// The stored form of one authorization session of the OAuth client, and its
// archive: the bytes kept as an account's token data (in the credential
// store, never in the store file or a log).
//
// `AuthorizationState` holds what a session needs to authorise requests and
// refresh its tokens later, plus who signed in. The token endpoint, client id
// and scopes are settings of the OAuth client and are not archived. The OAuth
// client builds its live session from this struct and hands it back here to
// be archived.
//
// The archive is versioned: a reader accepts its own version and refuses
// damaged or newer data with `authorization_archive_error`; empty data is "no
// session", not an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::google {

struct AuthorizationState {
    std::string refresh_token;
    std::string access_token;
    // When `access_token` stops being accepted; none when not known.
    std::optional<std::chrono::system_clock::time_point> access_token_expiration;
    std::string user_id;
    std::string user_email;
    bool user_email_is_verified = false;

    bool operator==(const AuthorizationState&) const = default;
};

class authorization_archive_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws `authorization_archive_error` when a text of the state is not UTF-8.
std::vector<std::uint8_t> archive_authorization(const AuthorizationState& state);

// The session archived in `data`; none for empty data. Throws
// `authorization_archive_error` when the data is damaged or of a newer version.
std::optional<AuthorizationState> unarchive_authorization(std::span<const std::uint8_t> data);

// Text form for logs: identifiers and expiry, never a token.
std::string describe(const AuthorizationState& state);

}  // namespace platform::google
