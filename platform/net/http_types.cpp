/*
 * Turns finished exchanges into typed errors and prints requests with their secrets hidden. A
 * response goes through status_error, which takes the reason from the JSON body or the status line
 * and the wait from parse_retry_after, then packs both into an http_error. That error's kind and
 * status alone decide what retryable and offline answer. The functions share no mutable state, and
 * the ones that need the current time get it as an argument.
 */
#include "platform/net/http_types.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/net/url.h"

namespace platform {

namespace {

// Both ends are passed to std::equal, so names of different length are unequal and nothing is read
// past the shorter one.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The casts matter: std::tolower is undefined for a negative char other than EOF.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Header values that never carry a credential.
constexpr std::array kShownHeaders{"accept", "content-type", "content-length", "user-agent"};

// An allowlist, so a header nobody thought of is hidden by default.
bool shown_header(std::string_view name) {
    return std::any_of(kShownHeaders.begin(), kShownHeaders.end(),
                       [&](std::string_view shown) { return iequals(shown, name); });
}

// Google's APIs answer {"error": {"message": ...}}, its OAuth endpoints
// {"error": "...", "error_description": "..."}.
std::string json_reason(const std::string& body) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
    // and so yields an empty reason.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    auto error = doc.find("error");
    if (error == doc.end()) return {};
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
        return {};
    }
    // The description wins over the short code: {"error": "denied", "error_description": "Access
    // expired"} gives "Access expired". The code is used only when no string description exists.
    auto description = doc.find("error_description");
    if (description != doc.end() && description->is_string())
        return description->get<std::string>();
    if (error->is_string()) return error->get<std::string>();
    return {};
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    const long long ceiling = max_retry_after.count();
    // Only pure digits count as seconds; a sign or a decimal point sends the value to the date
    // branch.
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        long long seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Digits beyond the range of the type are a wait beyond the ceiling.
        if (ec == std::errc::result_out_of_range) return max_retry_after;
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        // The ceiling is 604800 seconds, so "120" gives 120 and "900000" gives 604800.
        return std::chrono::seconds(std::min(seconds, ceiling));
    }
    // Otherwise an HTTP date, compared in whole seconds: a far date would
    // overflow the clock's finer units.
    std::string text(value);
    // curl_getdate returns -1 for text it cannot read; dates before 1970 are turned down by the
    // same test.
    time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) return std::nullopt;
    long long delta = static_cast<long long>(at) -
                      static_cast<long long>(std::chrono::system_clock::to_time_t(now));
    // A date already past means no wait: 30 seconds before now gives -30, clamped to 0.
    return std::chrono::seconds(std::clamp(delta, 0LL, ceiling));
}

std::string http_request::redacted() const {
    std::string text = method + " " + redacted_url(url);
    for (const auto& [name, value] : headers) {
        text += "\n" + name + ": " + (shown_header(name) ? value : std::string("<redacted>"));
    }
    // The body is shown by size only, since it may hold secrets as well.
    if (!body.empty()) text += "\n(" + std::to_string(body.size()) + " bytes of body)";
    return text;
}

std::optional<std::string> http_response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string_view to_string(http_error_kind kind) {
    switch (kind) {
        case http_error_kind::invalid_request:
            return "invalid_request";
        case http_error_kind::resolve:
            return "resolve";
        case http_error_kind::connect:
            return "connect";
        case http_error_kind::tls:
            return "tls";
        case http_error_kind::timeout:
            return "timeout";
        case http_error_kind::transport:
            return "transport";
        case http_error_kind::cancelled:
            return "cancelled";
        case http_error_kind::status:
            return "status";
        case http_error_kind::redirect:
            return "redirect";
        case http_error_kind::too_large:
            return "too_large";
        case http_error_kind::protocol:
            return "protocol";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind lacks a name.
    return "unknown";
}

http_error::http_error(http_error_kind kind, std::string message, long status, std::string reason,
                       std::optional<std::chrono::seconds> retry_after)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      status_(status),
      reason_(std::move(reason)),
      retry_after_(retry_after) {}

bool http_error::retryable() const noexcept {
    switch (kind_) {
        case http_error_kind::resolve:
        case http_error_kind::connect:
        case http_error_kind::timeout:
        case http_error_kind::transport:
            return true;
        case http_error_kind::status:
            return status_ == 408 || status_ == 429 || (status_ >= 500 && status_ != 501);
        // A kind added later is not retried until it is listed above.
        default:
            return false;
    }
}

// Narrower than retryable: a timeout may be retried but does not count as offline.
bool http_error::offline() const noexcept {
    return kind_ == http_error_kind::resolve || kind_ == http_error_kind::connect;
}

std::optional<http_error> status_error(const http_response& response,
                                       std::chrono::system_clock::time_point now) {
    // A 3xx that arrives here as the final answer becomes an error too.
    if (response.status >= 200 && response.status < 300) return std::nullopt;
    std::string reason = json_reason(response.body);
    if (reason.empty()) reason = response.reason_phrase;
    std::optional<std::chrono::seconds> retry_after;
    // A malformed header leaves retry_after empty, just like a missing one.
    if (auto value = response.header("Retry-After")) retry_after = parse_retry_after(*value, now);
    std::string message = "HTTP status " + std::to_string(response.status);
    if (!reason.empty()) message += ": " + reason;
    // Which address failed, for the log; its query values stay hidden.
    if (!response.effective_url.empty()) message += " " + redacted_url(response.effective_url);
    // The reason is moved only now, after the message has copied its text.
    return http_error(http_error_kind::status, std::move(message), response.status,
                      std::move(reason), retry_after);
}

}  // namespace platform
