#include "content/message_id_utility.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <glib.h>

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

// Only characters that may stand in a Message-ID's right side: the value
// ends up in a header, so blanks, line breaks and brackets must not reach it.
std::string id_safe(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        if (c > 0x20 && c != 0x7F && c != '<' && c != '>' && c != '"' && c != '(' && c != ')' &&
            c != ',' && c != ';' && c != '\\' && c != '[' && c != ']')
            out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace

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
    std::snprintf(raw, sizeof raw, "etPan.%lx.%lx.%x@%s", inputs.seconds_since_1970(),
                  inputs.random_value(), inputs.process_id(), id_safe(inputs.host_name()).c_str());
    std::string text(raw);

    auto address = split_at(mail, '@');
    if (address.size() < 2 || address[1].empty()) return text;
    std::string domain = id_safe(address[1]);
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
    if (domain.empty()) return text;
    auto at = text.find('@');
    return at == std::string::npos ? text : text.substr(0, at) + "@" + domain;
}
