#include "content/mailto_link.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "content/address_utility.h"
#include "platform/html/html_sanitizer.h"

namespace {

std::string unescaped(std::string_view text) {
    const std::string raw(text);
    std::unique_ptr<char, decltype(&g_free)> plain(g_uri_unescape_string(raw.c_str(), nullptr),
                                                   g_free);
    return plain ? plain.get() : "";
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
    return text;
}

// Each address of a comma-separated list, once per list.
void add_addresses(std::vector<VKOComposerAddress>& list, std::string_view escaped) {
    const auto all = unescaped(escaped);
    std::string_view rest = all;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto mail = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (mail.empty()) continue;
        VKOComposerAddress address{std::string(mail), "",
                                   VKOAddressUtility::unique_address_id(mail, "")};
        if (std::find(list.begin(), list.end(), address) == list.end())
            list.push_back(std::move(address));
    }
}

std::string text_as_html(std::string_view text) {
    std::string html;
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (at > 0) html += "<br>";
        html += platform::html::escape_html(line);
        at = end + 1;
    }
    return html;
}

}  // namespace

VKOComposerInfoBag composer_bag_of_mailto(std::string_view uri) {
    VKOComposerInfoBag bag;
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return bag;
    auto rest = uri.substr(colon + 1);
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    add_addresses(bag.ci_to, rest.substr(0, question));
    if (question == std::string_view::npos) return bag;
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(field.substr(0, equals));
        for (auto& c : name) c = g_ascii_tolower(c);
        const auto value = field.substr(equals + 1);
        if (name == "to")
            add_addresses(bag.ci_to, value);
        else if (name == "cc")
            add_addresses(bag.ci_cc, value);
        else if (name == "subject" && !bag.custom_subject)
            bag.custom_subject = unescaped(value);
        else if (name == "body" && !bag.custom_html && !value.empty())
            bag.custom_html = text_as_html(unescaped(value));
    }
    return bag;
}
