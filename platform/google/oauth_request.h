// The authorization request of the OAuth 2.0 code flow for installed
// applications (RFC 6749 section 4.1 with PKCE, RFC 7636, and the native-app
// rules of RFC 8252), the redirect that answers it, and the client's errors.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using url_query_items = std::vector<std::pair<std::string, std::string>>;

// Where the provider authorizes, where it issues tokens, and the API roots
// that are given its access tokens: the bearer token goes to these origins
// only, never to another address a caller names (a picture link).
struct oauth_service_configuration {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::vector<std::string> api_roots;
};

// The client's registration, needed again for every token request.
struct oauth_client_registration {
    oauth_service_configuration configuration;
    std::string client_id;
    std::string client_secret;
    // The accepted "iss" values of the provider's ID tokens.
    std::vector<std::string> issuers = {"https://accounts.google.com", "accounts.google.com"};
};

struct oauth_authorization_request {
    oauth_client_registration client;
    std::vector<std::string> scopes;  // sent in this order
    std::string redirect_uri;
    std::string response_type;
    url_query_items additional_parameters;
    // Made fresh for every request and never reused.
    std::string state;
    std::string code_verifier;

    std::string code_challenge() const;
    // The address to open in the browser. The client secret is not part of
    // it: it only goes to the token endpoint.
    std::string authorization_url() const;
};

// Builds a request with a new state and a new PKCE verifier. Throws
// oauth_error (invalid_redirect_uri) when redirect_uri is not an absolute
// address with a scheme.
oauth_authorization_request make_oauth_authorization_request(oauth_client_registration client,
                                                             std::vector<std::string> scopes,
                                                             std::string redirect_uri,
                                                             std::string response_type,
                                                             url_query_items additional_parameters);

// An absolute address split for comparing redirects: "scheme:rest?query#frag".
struct redirect_address {
    std::string scheme;  // lower case
    std::string rest;    // authority and path, as written
    url_query_items query;

    const std::string* parameter(std::string_view name) const;
};

// None when the text has no valid scheme (RFC 3986 section 3.1) or holds a
// control character.
std::optional<redirect_address> parse_redirect_address(std::string_view url);

// application/x-www-form-urlencoded and query-string helpers.
std::string form_encode(const url_query_items& items);
std::string percent_decode(std::string_view text, bool plus_is_space);

// Codes of the client's errors. The two cancellations keep the values that
// callers test for.
enum class oauth_error_code : int {
    user_canceled_authorization_flow = -3,
    program_canceled_authorization_flow = -4,
    network_error = -5,
    server_error = -6,
    json_deserialization_error = -7,
    token_response_construction_error = -8,
    invalid_redirect_uri = -9,
    browser_open_error = -10,
    authorization_error = -11,  // the provider answered the redirect with an error
    token_error = -12,          // the token endpoint refused the grant
    missing_refresh_token = -13,
};

std::string_view to_string(oauth_error_code code);

class oauth_error : public std::runtime_error {
  public:
    oauth_error(oauth_error_code code, std::string message, std::string protocol_error = {});

    oauth_error_code code() const noexcept { return code_; }
    int numeric_code() const noexcept { return static_cast<int>(code_); }
    // The provider's own error code ("access_denied", "invalid_grant"), if any.
    const std::string& protocol_error() const noexcept { return protocol_error_; }
    // Whether the grant itself is no longer taken: the token endpoint refused
    // the refresh token ("invalid_grant": revoked, expired, the password
    // changed). Asking again with it cannot help; only a new sign-in can. A
    // network or server failure is not such a refusal.
    bool grant_refused() const noexcept;

  private:
    oauth_error_code code_;
    std::string protocol_error_;
};

}  // namespace platform
