#include "content/mail_text.h"

#include <glib.h>
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/google/oauth_pkce.h"

namespace mail_text {

namespace {

struct g_free_deleter {
    void operator()(void* p) const { g_free(p); }
};
using g_chars = std::unique_ptr<char, g_free_deleter>;

// Parser options whose fallbacks read undeclared 8-bit text the way to_utf8 does.
GMimeParserOptions* header_options() {
    static GMimeParserOptions* options = [] {
        g_mime_init();
        auto* o = g_mime_parser_options_new();
        const char* fallbacks[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, fallbacks);
        g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        return o;
    }();
    return options;
}

bool is_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::optional<std::string> convert(std::string_view bytes, const char* from) {
    gsize written = 0;
    GError* error = nullptr;
    g_chars out(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr,
                          &written, &error));
    if (error) g_error_free(error);
    if (!out) return std::nullopt;
    std::string text(out.get(), written);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool is_utf8_name(std::string_view lower) {
    return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

bool is_base64_character(char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '+' || c == '/';
}

void append_utf8(std::string& out, gunichar c) {
    char buf[6];
    int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = g_ascii_tolower(c);
    return out;
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    std::string declared = ascii_lower(charset);
    if (declared.empty() || is_utf8_name(declared)) {
        if (is_utf8(bytes)) return std::string(bytes);
    } else {
        header_options();  // GMime's charset tables
        const char* name = g_mime_charset_iconv_name(declared.c_str());
        if (auto text = convert(bytes, name ? name : declared.c_str())) return *text;
        if (is_utf8(bytes)) return std::string(bytes);
    }
    if (auto text = convert(bytes, "WINDOWS-1252")) return *text;
    return latin1(bytes);
}

std::string charset_of_content_type(std::string_view content_type) {
    header_options();
    std::string value(content_type);
    std::unique_ptr<GMimeContentType, decltype(&g_object_unref)> type(
        g_mime_content_type_parse(header_options(), value.c_str()), g_object_unref);
    if (!type) return {};
    const char* charset = g_mime_content_type_get_parameter(type.get(), "charset");
    return charset ? std::string(charset) : std::string();
}

std::string decode_header_text(std::string_view value) {
    if (value.find("=?") == std::string_view::npos) return to_utf8(value);
    std::string text(value);
    g_chars decoded(g_mime_utils_header_decode_text(header_options(), text.c_str()));
    if (!decoded) return to_utf8(value);
    return to_utf8(decoded.get());
}

std::optional<std::string> decode_base64url(std::string_view text, bool skip_junk) {
    std::string clean;
    clean.reserve(text.size());
    bool padded = false;
    for (char c : text) {
        if (is_base64_character(c) && !padded) {
            clean.push_back(c);
        } else if (c == '=') {
            padded = true;
        } else if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || skip_junk)) {
            return std::nullopt;
        }
    }
    // A lone last character carries no whole byte.
    if (clean.size() % 4 == 1) {
        if (!skip_junk) return std::nullopt;
        clean.pop_back();
    }
    try {
        return platform::base64url_decode(clean);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string unescape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        auto end = text.find(';', i + 1);
        if (end == std::string_view::npos || end - i > 32) {
            out.push_back(text[i++]);
            continue;
        }
        std::string name(text.substr(i + 1, end - i - 1));
        std::optional<gunichar> c;
        if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string digits = name.substr(hex ? 2 : 1);
            if (!digits.empty() && digits.size() <= 8 &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                    std::string::npos) {
                auto v = std::stoul(digits, nullptr, hex ? 16 : 10);
                if (v > 0 && g_unichar_validate(static_cast<gunichar>(v)))
                    c = static_cast<gunichar>(v);
            }
        } else if (const htmlEntityDesc* entity =
                       htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
            c = entity->value;
        }
        if (!c) {
            out.push_back(text[i++]);
            continue;
        }
        append_utf8(out, *c);
        i = end + 1;
    }
    return out;
}

}  // namespace mail_text
