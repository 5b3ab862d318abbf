// Small helpers for HTTP addresses: parsing, query building, the policy that
// only loopback hosts may be reached without TLS, and a form fit for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct url_parts {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6
    int port = 0;        // 0 when the address names none
    std::string path;
    std::string query;           // without the "?"
    bool has_user_info = false;  // a user name or password before the host

    // The port, or the scheme's own when the address names none.
    int effective_port() const;
};

// The parts of an absolute http(s) address; none for anything else.
std::optional<url_parts> parse_url(std::string_view url);

// Whether two addresses share scheme, host and port (RFC 6454); false when
// either is not an http(s) address.
bool same_origin(std::string_view a, std::string_view b);

// A reference (absolute or relative, as in a Location header) resolved
// against the address it came from; none when the result is not http(s).
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// Whether a redirect from `from` may be followed to `to`: the target obeys
// is_secure_or_loopback and never takes an https exchange to plain http.
bool redirect_allowed(std::string_view from, std::string_view to);

// The root address and the path joined with exactly one "/" between them.
std::string join_url(std::string_view root, std::string_view path);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view text);

// The address with the items appended to its query, each encoded.
std::string url_with_query(std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& items);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// https anywhere, plain http only to a loopback host.
bool is_secure_or_loopback(std::string_view url);

// The address without user information and with every query value replaced,
// so that keys passed in the query never reach a log.
std::string redacted_url(std::string_view url);

}  // namespace platform
