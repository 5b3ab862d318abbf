// Values of the HTTP layer: a request, a response, the one typed error every
// transport and status outcome becomes, and the result a completion gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using http_headers = std::vector<std::pair<std::string, std::string>>;

// Called with the bytes of the body sent so far and the bytes to send.
using upload_progress_fn = std::function<void(std::uint64_t sent, std::uint64_t expected)>;

inline constexpr std::chrono::milliseconds default_http_timeout{60'000};

// What one exchange may cost: the bytes of the answer's body (counted after
// decompression, so a small compressed bomb fails too) and the time of the
// whole exchange, redirects included, however steadily bytes arrive.
struct http_limits {
    std::uint64_t max_response_bytes = 32ull << 20;
    std::chrono::milliseconds deadline{5 * 60'000};

    // JSON answers of the APIs, a whole message included.
    static http_limits api() { return {}; }
    // A picture: an avatar, a contact photo, an icon. Far above any avatar,
    // and far below what a hostile server could make us hold per request.
    static http_limits image() { return {5ull << 20, std::chrono::milliseconds(60'000)}; }
    // Attachments and raw messages going either way.
    static http_limits attachment() {
        return {160ull << 20, std::chrono::milliseconds(30 * 60'000)};
    }
};

struct http_request {
    std::string method = "GET";
    std::string url;
    http_headers headers;  // sent in this order
    std::string body;
    // A large body (an upload) that the request's copies (the authorized
    // one, the one kept for a retry) share instead of copying; sent in place
    // of `body` when set.
    std::shared_ptr<const std::string> shared_body;
    // An idle timeout: the request fails when no byte moves for this long
    // (also while connecting), however long the whole transfer takes.
    std::chrono::milliseconds timeout = default_http_timeout;
    http_limits limits;
    // Requests that carry a secret (a token grant, a bearer token) turn this
    // off: their answer's redirect is then a status error. Followed
    // redirects obey redirect_allowed, and a hop to another origin drops the
    // credentials and cookies.
    bool follow_redirects = true;
    // Runs on the session's I/O thread: keep it short.
    upload_progress_fn upload_progress;

    // A form fit for logs: the method, the address without credentials and
    // with every query value hidden, the header names with only harmless
    // values (never Authorization or any other credential).
    std::string redacted() const;
    const std::string& payload() const { return shared_body ? *shared_body : body; }
};

struct http_response {
    long status = 0;
    std::string reason_phrase;  // of the status line; empty over HTTP/2
    http_headers headers;       // of the final response, names as received
    std::string body;
    std::string effective_url;  // after redirects

    // The first value of a header, by case-insensitive name.
    std::optional<std::string> header(std::string_view name) const;
};

enum class http_error_kind {
    invalid_request,  // a malformed address or an unsupported scheme
    resolve,          // the host name did not resolve
    connect,          // no connection could be made
    tls,              // the TLS handshake or the certificate failed
    timeout,          // no byte moved for the request's timeout, or the deadline passed
    transport,        // the connection broke or the reply was malformed
    cancelled,        // the task was cancelled
    status,           // the server answered with a status outside 200...299
    redirect,         // a redirect that may not be followed, or too many of them
    too_large,        // the answer is larger than the request's limit
    protocol,         // the server broke the protocol (a repeated page token)
};

std::string_view to_string(http_error_kind kind);

class http_error : public std::runtime_error {
  public:
    http_error(http_error_kind kind, std::string message, long status = 0, std::string reason = {},
               std::optional<std::chrono::seconds> retry_after = std::nullopt);

    http_error_kind kind() const noexcept { return kind_; }
    // The HTTP status for kind status, else 0.
    long status() const noexcept { return status_; }
    // The server's own explanation of a status error (its JSON error message,
    // else the status line's reason phrase); may be empty.
    const std::string& reason() const noexcept { return reason_; }
    // The server's Retry-After, when it sent one, at most max_retry_after.
    std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }
    // Whether sending the same request again may succeed: timeouts, broken
    // connections, an unreachable network, 408, 429 and 5xx except 501.
    bool retryable() const noexcept;
    // Whether the failure says the network is not reachable (no name
    // resolution, no connection).
    bool offline() const noexcept;

  private:
    http_error_kind kind_;
    long status_;
    std::string reason_;
    std::optional<std::chrono::seconds> retry_after_;
};

// What a completion gets: the response when the server answered (also for a
// status error, so its body stays readable) and the error on every failure.
struct http_result {
    std::optional<http_response> response;
    std::optional<http_error> error;

    bool ok() const noexcept { return !error.has_value(); }
};

// Longer waits are read as this: a server cannot make the client overflow a
// clock or wait for years.
inline constexpr std::chrono::seconds max_retry_after{7 * 24 * 3600};

// A Retry-After value: delay seconds or an HTTP date relative to `now`;
// none when malformed.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// Turns a finished exchange into the error for its status, or none for 2xx.
std::optional<http_error> status_error(
    const http_response& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace platform
