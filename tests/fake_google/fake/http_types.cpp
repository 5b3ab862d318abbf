/*
 * Gives handlers their view of a request and builds the answers they return. Lookups work on the
 * stored headers and the raw query each time they are called, and a bad JSON body is thrown as a
 * google_error, whose response() turns it into the error answer. Success and failure share
 * fake_response::json, so both are written out in the same way.
 */
#include "tests/fake_google/fake/http_types.h"

#include <strings.h>

#include "tests/fake_google/fake/util.h"

namespace fake_google {

std::optional<std::string> fake_request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first, since strncasecmp looks at name.size() characters only and
        // would let "Content" match "Content-Type".
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> fake_request::params(std::string_view name) const {
    std::vector<std::string> out;
    // The query is parsed anew on each call, and parameter names have to match in case, unlike
    // header names.
    for (const auto& [key, value] : parse_form(query)) {
        if (key == name) out.push_back(value);
    }
    return out;
}

std::optional<std::string> fake_request::param(std::string_view name) const {
    auto all = params(name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

nlohmann::json fake_request::json_body() const {
    // A request without a body counts as one with no fields, so handlers need no special case.
    if (body.empty()) return nlohmann::json::object();
    // With exceptions turned off, a syntax error gives a discarded value. It is refused together
    // with valid JSON that is no object, such as an array or a number.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        throw google_error{400, "Invalid JSON payload received.", "parseError"};
    return value;
}

fake_response fake_response::json(const nlohmann::json& value, int status) {
    fake_response r;
    r.status = status;
    // A text that is no valid UTF-8 must not cost the whole answer.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

fake_response fake_response::empty(int status) {
    fake_response r;
    r.status = status;
    // Clears the JSON default, as there is no body to describe.
    r.content_type.clear();
    return r;
}

std::string_view status_text(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

namespace {
std::string_view grpc_status(int code) {
    switch (code) {
        case 400:
            return "INVALID_ARGUMENT";
        case 401:
            return "UNAUTHENTICATED";
        case 403:
            return "PERMISSION_DENIED";
        case 404:
            return "NOT_FOUND";
        case 409:
            return "ALREADY_EXISTS";
        case 429:
            return "RESOURCE_EXHAUSTED";
        case 503:
            return "UNAVAILABLE";
        default:
            // Codes without a case of their own: 500 and 502 give INTERNAL, 413 gives
            // FAILED_PRECONDITION.
            return code >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
    }
}
}  // namespace

fake_response google_error::response() const {
    // The status appears three times: as the number, as the reason and as the name that
    // grpc_status gives it.
    nlohmann::json err = {
        {"code", code},
        {"message", message},
        {"errors", {{{"message", message}, {"domain", "global"}, {"reason", reason}}}},
        {"status", grpc_status(code)}};
    auto r = fake_response::json({{"error", err}}, code);
    // Only a 401 carries the challenge that tells a client its token was not accepted.
    if (code == 401)
        r.headers.emplace_back(
            "WWW-Authenticate",
            "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    return r;
}

}  // namespace fake_google
