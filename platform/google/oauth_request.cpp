/*
 * Builds the address that starts an authorization and takes apart the redirect that answers it.
 * make_oauth_authorization_request checks the redirect address and adds fresh secrets;
 * authorization_url() then turns the request into a query string through form_encode. In the other
 * direction parse_redirect_address splits a URL and decodes its parameters for lookup by name. The
 * error type shared by the sign-in and token code is implemented at the end.
 */
#include "platform/google/oauth_request.h"

#include <cctype>

#include "platform/google/oauth_pkce.h"
#include "platform/net/url.h"

namespace platform {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Minus one marks a character that is no hex digit, which percent_decode uses to leave a
    // malformed escape as it stands.
    return -1;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& scope : scopes) {
        // The test is on the output, not the position, so an empty first scope adds no leading
        // space; "openid" and "email" give "openid email".
        if (!out.empty()) out += ' ';
        out += scope;
    }
    return out;
}

}  // namespace

std::string form_encode(const url_query_items& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text. "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2"
        // at the end and "%zz" are copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Only a literal plus becomes a space; an escaped one, "%2B", was decoded above and stays
        // a plus.
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::string oauth_authorization_request::code_challenge() const {
    return code_challenge_s256(code_verifier);
}

std::string oauth_authorization_request::authorization_url() const {
    // The challenge is derived from the verifier on every call, and the verifier itself is not
    // among these items; it is sent later, with the code.
    url_query_items items{
        {"client_id", client.client_id},
        {"redirect_uri", redirect_uri},
        {"response_type", response_type},
        {"scope", join_scopes(scopes)},
        {"state", state},
        {"code_challenge", code_challenge()},
        {"code_challenge_method", "S256"},
    };
    // Extra parameters are appended without a check for duplicates, so one that repeats a name
    // above appears twice in the address.
    items.insert(items.end(), additional_parameters.begin(), additional_parameters.end());
    const auto& endpoint = client.configuration.authorization_endpoint;
    char separator = endpoint.find('?') == std::string::npos ? '?' : '&';
    return endpoint + separator + form_encode(items);
}

oauth_authorization_request make_oauth_authorization_request(
    oauth_client_registration client, std::vector<std::string> scopes, std::string redirect_uri,
    std::string response_type, url_query_items additional_parameters) {
    auto redirect = parse_redirect_address(redirect_uri);
    // The parser accepts a bare scheme such as "app:" and does not reject spaces, so both are
    // refused here. The check runs before redirect_uri is moved into the request.
    if (!redirect || redirect->rest.empty() || redirect_uri.find(' ') != std::string::npos)
        throw oauth_error(oauth_error_code::invalid_redirect_uri,
                          "the redirect address is not a valid URL");
    oauth_authorization_request request;
    request.client = std::move(client);
    request.scopes = std::move(scopes);
    request.redirect_uri = std::move(redirect_uri);
    request.response_type = std::move(response_type);
    request.additional_parameters = std::move(additional_parameters);
    request.state = make_oauth_state();
    request.code_verifier = make_code_verifier();
    return request;
}

const std::string* redirect_address::parameter(std::string_view name) const {
    // The first of several equal names wins, and names are case-sensitive. The pointer refers into
    // query, so it is valid only while this address exists unchanged; a parameter present without
    // a value gives an empty string, not null.
    for (const auto& [key, value] : query)
        if (key == name) return &value;
    return nullptr;
}

std::optional<redirect_address> parse_redirect_address(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    redirect_address out;
    for (char c : url.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
        out.scheme += static_cast<char>(std::tolower(u));
    }
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut before the query is looked for, so a question mark after the hash does
    // not start a query. "App:/cb?code=a%2Fb#top" gives scheme "app", rest "/cb" and code "a/b".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    out.rest = std::string(rest);
    while (!query.empty()) {
        auto amp = query.find('&');
        // Items are split before they are decoded, so an escaped "%26" or "%3D" stays part of its
        // value. Only the first equals sign separates: "a=b=c" is name "a" with value "b=c".
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty items, as in "a=1&&b=2", are skipped.
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string name = percent_decode(item.substr(0, eq), true);
        std::string value = eq == std::string_view::npos
                                ? std::string{}
                                : percent_decode(item.substr(eq + 1), true);
        out.query.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

std::string_view to_string(oauth_error_code code) {
    switch (code) {
        case oauth_error_code::user_canceled_authorization_flow:
            return "user_canceled_authorization_flow";
        case oauth_error_code::program_canceled_authorization_flow:
            return "program_canceled_authorization_flow";
        case oauth_error_code::network_error:
            return "network_error";
        case oauth_error_code::server_error:
            return "server_error";
        case oauth_error_code::json_deserialization_error:
            return "json_deserialization_error";
        case oauth_error_code::token_response_construction_error:
            return "token_response_construction_error";
        case oauth_error_code::invalid_redirect_uri:
            return "invalid_redirect_uri";
        case oauth_error_code::browser_open_error:
            return "browser_open_error";
        case oauth_error_code::authorization_error:
            return "authorization_error";
        case oauth_error_code::token_error:
            return "token_error";
        case oauth_error_code::missing_refresh_token:
            return "missing_refresh_token";
    }
    // Reached only for a number that is none of the enumerators, which a cast can produce.
    return "oauth_error";
}

oauth_error::oauth_error(oauth_error_code code, std::string message, std::string protocol_error)
    : std::runtime_error(std::move(message)),
      code_(code),
      protocol_error_(std::move(protocol_error)) {}

bool oauth_error::grant_refused() const noexcept {
    // Both parts are needed: the same protocol text under another code, such as
    // authorization_error from a redirect, does not count.
    return code_ == oauth_error_code::token_error && protocol_error_ == "invalid_grant";
}

}  // namespace platform
