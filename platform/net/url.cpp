/*
 * Takes http and https addresses apart through libcurl's URL API and builds, compares and judges
 * them. parse_http() is the gate: it gives a handle only for an absolute http(s) address with a
 * host, and parse_url(), resolve_url() and redacted_url() all start from it. The comparisons and
 * the redirect policy then work on the normalized parts that parse_url() returns. join_url(),
 * percent_encode() and url_with_query() work on the text alone and do not parse it. Nothing is
 * shared between calls.
 */
#include "platform/net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform {

namespace {

struct curlu_deleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using curlu_ptr = std::unique_ptr<CURLU, curlu_deleter>;

struct curl_string_deleter {
    void operator()(char* s) const { curl_free(s); }
};

// An absent part and a failed read both come back as nullopt, so callers choose the default
// themselves. libcurl allocates the text, which has to be released with curl_free; the owner does
// that even if the copy into the result throws.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, curl_string_deleter> owned(raw);
    return std::string(raw);
}

curlu_ptr parse_http(std::string_view url) {
    curlu_ptr u(curl_url());
    if (!u) return nullptr;
    std::string text(url);
    // The string_view need not end in a NUL, hence the copy. With no flags set libcurl guesses no
    // scheme, so "example.com/a" is refused here.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return nullptr;
    if (!part(u.get(), CURLUPART_HOST)) return nullptr;
    return u;
}

}  // namespace

std::optional<url_parts> parse_url(std::string_view url) {
    auto u = parse_http(url);
    if (!u) return std::nullopt;
    url_parts parts;
    parts.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    std::string host = part(u.get(), CURLUPART_HOST).value_or("");
    // libcurl returns an IPv6 host in its brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Host names ignore case, and same_origin() compares them with ==. The lambda takes an
    // unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    parts.host = host;
    // No default-port flag is passed, so an address without a port yields nothing here and port
    // stays 0. libcurl has already checked that the text is a number in the port range, so stoi
    // can convert it.
    if (auto port = part(u.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
    parts.path = part(u.get(), CURLUPART_PATH).value_or("/");
    parts.query = part(u.get(), CURLUPART_QUERY).value_or("");
    parts.has_user_info =
        part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    return parts;
}

int url_parts::effective_port() const {
    if (port != 0) return port;
    return scheme == "https" ? 443 : 80;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto x = parse_url(a);
    auto y = parse_url(b);
    return x && y && x->scheme == y->scheme && x->host == y->host &&
           x->effective_port() == y->effective_port();
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto u = parse_http(base);
    if (!u) return std::nullopt;
    std::string text(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto resolved = part(u.get(), CURLUPART_URL);
    // An absolute reference replaces the base entirely, scheme included, so the result has to pass
    // the http(s) check again.
    if (!resolved || !parse_url(*resolved)) return std::nullopt;
    return resolved;
}

bool redirect_allowed(std::string_view from, std::string_view to) {
    auto source = parse_url(from);
    auto target = parse_url(to);
    if (!source || !target || !is_secure_or_loopback(to)) return false;
    return !(source->scheme == "https" && target->scheme != "https");
}

std::string join_url(std::string_view root, std::string_view path) {
    std::string out(root);
    while (!out.empty() && out.back() == '/') out.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return out + "/" + std::string(path);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The byte must be unsigned: a negative
    // char would give a negative index into kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: a space, 0x20, gives "2" and then "0".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string url_with_query(std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out(url);
    auto hash = out.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = out.substr(hash);
        out.erase(hash);
    }
    bool has_query = out.find('?') != std::string::npos;
    for (const auto& [key, value] : items) {
        if (!has_query) {
            out += '?';
            // Later items then take the other branch, which adds "&" unless the text already ends
            // in a separator.
            has_query = true;
        } else if (out.back() != '?' && out.back() != '&') {
            out += '&';
        }
        out += percent_encode(key) + "=" + percent_encode(value);
    }
    return out + fragment;
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (lower.rfind("127.", 0) != 0) return false;
    // A name such as "127.example.com" fails at its first letter, and the short form "127.1" fails
    // the count of three dots.
    int dots = 0;
    for (char c : lower) {
        if (c == '.') {
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return dots == 3;
}

bool is_secure_or_loopback(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return false;
    return parts->scheme == "https" || is_loopback_host(parts->host);
}

std::string redacted_url(std::string_view url) {
    auto u = parse_http(url);
    if (!u) return "<invalid address>";
    // Setting a part to null clears it in the handle. The fragment is dropped along with the user
    // information.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    // The query is saved before it is cleared, so that the address can be written out without it
    // and the masked form appended.
    std::string query = part(u.get(), CURLUPART_QUERY).value_or("");
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    std::string out = part(u.get(), CURLUPART_URL).value_or("<invalid address>");
    if (query.empty()) return out;
    std::string hidden;
    std::string_view rest = query;
    // Takes one item per round and keeps its name: "a=1&b=2" becomes "a=*&b=*". For the last item
    // amp is npos, so substr takes all that is left and rest becomes empty, which ends the loop.
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        auto eq = item.find('=');
        if (!hidden.empty()) hidden += '&';
        hidden += std::string(item.substr(0, eq));
        if (eq != std::string_view::npos) hidden += "=*";
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return out + "?" + hidden;
}

}  // namespace platform
