#include "content/message_id_utility.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <glib.h>

#include <algorithm>

#include "store/model/model.h"

namespace {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// Only characters a Gmail search for the id can carry: the id ends up in a
// header, and a retried send looks for it among the sent messages to know
// whether the first try went out.
std::string id_safe(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        if (VKOMessageIdUtility::is_id_character(c)) out.push_back(static_cast<char>(c));
    return out;
}

// A domain or host name in its ASCII form (international labels in
// Punycode), with only id characters; empty when it has no such form.
std::string ascii_host(const std::string& host) {
    if (g_str_is_ascii(host.c_str())) return id_safe(host);
    char* ascii = g_hostname_to_ascii(host.c_str());
    if (!ascii) return {};
    std::string out = id_safe(ascii);
    g_free(ascii);
    return out;
}

}  // namespace

bool VKOMessageIdUtility::is_id_character(unsigned char c) {
    if (g_ascii_isalnum(static_cast<gchar>(c))) return true;
    static constexpr std::string_view extra = ".!#$%&'*+/=?^_`|~-";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

const VKOMessageIdUtility::sources& VKOMessageIdUtility::sources::system() {
    static const sources inputs{
        [] { return static_cast<long>(std::time(nullptr)); },
        [] { return static_cast<long>(random()); },
        [] { return static_cast<unsigned>(getpid()); },
        [] {
            char host[512] = {};
            if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            return std::string(host);
        },
    };
    return inputs;
}

std::string VKOMessageIdUtility::generateMessageId(std::string_view mail) {
    return generateMessageId(mail, sources::system());
}

std::string VKOMessageIdUtility::generateMessageId(std::string_view mail, const sources& inputs) {
    char raw[512];
    // A machine without a usable name still gives an id a search can find.
    std::string host = ascii_host(inputs.host_name());
    if (host.empty()) host = "localhost";
    std::snprintf(raw, sizeof raw, "etPan.%lx.%lx.%x@%s", inputs.seconds_since_1970(),
                  inputs.random_value(), inputs.process_id(), host.c_str());
    std::string text(raw);

    auto address = split_at(mail, '@');
    if (address.size() < 2 || address[1].empty()) return text;
    // Blanks and line breaks go before the cut; the letters of an
    // international domain stay for its ASCII form.
    std::string domain;
    for (unsigned char c : address[1])
        if (c >= 0x80 || is_id_character(c)) domain.push_back(static_cast<char>(c));
    // Thirty characters at most, counted as UTF-16 code units.
    std::size_t cut = domain.size();
    glong units = 0;
    for (const char* p = domain.c_str(); *p;) {
        gunichar c = g_utf8_get_char_validated(p, -1);
        bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
        glong width = valid && c > 0xFFFF ? 2 : 1;
        if (units + width > 30) {
            cut = static_cast<std::size_t>(p - domain.c_str());
            break;
        }
        units += width;
        p = valid ? g_utf8_next_char(p) : p + 1;
    }
    domain.resize(cut);
    domain = ascii_host(domain);
    if (domain.empty()) return text;
    auto at = text.find('@');
    return at == std::string::npos ? text : text.substr(0, at) + "@" + domain;
}

std::string VKOMessageIdUtility::join_ids(const std::vector<std::string>& ids) {
    std::string text;
    for (auto id : ids) {
        std::erase_if(id, [](unsigned char c) { return c <= ' ' || c == '<' || c == '>'; });
        if (id.empty()) continue;
        if (!text.empty()) text += ' ';
        text += id;
    }
    return text;
}

std::vector<std::string> VKOMessageIdUtility::split_ids(std::string_view text) {
    std::vector<std::string> ids;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find(' ', at), text.size());
        if (end > at) ids.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return ids;
}

std::string VKOMessageIdUtility::reply_references(const VKOMessage& parent) {
    // A parent stored before the order was kept lists nothing: the set is
    // all there is, and the message builder orders it by what it names.
    const auto text = parent.referencesText();
    if (!text || text->empty()) return {};
    auto ids = split_ids(*text);
    if (auto row = parent.messageId())
        if (auto id = row->messageId(); id && std::find(ids.begin(), ids.end(), *id) == ids.end())
            ids.push_back(*id);
    return join_ids(ids);
}
