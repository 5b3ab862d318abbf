/*
 * Turns the raw bytes of mail headers and bodies into UTF-8, and text into HTML. Most conversion
 * ends in to_utf8, which goes from the declared charset to ever looser guesses and so gives some
 * text for any bytes. Header code shares one scanner that joins the bytes of neighbouring encoded
 * words before a charset is applied; body code looks at byte-order marks and declarations first.
 * Charset names are resolved to names iconv opens, and the answers are kept in a mutex-guarded
 * map. The GMime options are the other shared state, built on first use.
 */
#include "content/mail_text.h"

#include <glib.h>
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <unicode/ubrk.h>
#include <unicode/ucnv.h>
#include <unicode/utext.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/html/html_sanitizer.h"
#include "platform/text/base64url.h"
#include "platform/text/legacy_encoding.h"

namespace mail_text {

namespace {

struct g_free_deleter {
    void operator()(void* p) const { g_free(p); }
};
using g_chars = std::unique_ptr<char, g_free_deleter>;

// Parser options whose fallbacks read undeclared 8-bit text the way to_utf8 does.
GMimeParserOptions* header_options() {
    // Built once, on the first call, and kept for the life of the process. g_mime_init has to run
    // before other GMime calls, which is why some functions call header_options() and drop the
    // result.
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

// Given an explicit length, GLib also refuses a NUL byte, so text that holds one does not count as
// UTF-8 here, nor does a converted text in convert().
bool is_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::optional<std::string> convert(std::string_view bytes, const char* from) {
    gsize written = 0;
    GError* error = nullptr;
    // All or nothing: as no place is given for the count of bytes read, an incomplete character at
    // the end is an error just like an illegal byte. The caller then moves on to its next guess
    // instead of getting cut text.
    g_chars out(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr,
                          &written, &error));
    if (error) g_error_free(error);
    if (!out) return std::nullopt;
    std::string text(out.get(), written);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

// Maps each byte to the code point of the same number, so it has no failing input. 0xE9 becomes
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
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

bool iconv_reads(const char* name) {
    GIConv converter = g_iconv_open("UTF-8", name);
    // iconv reports failure as the pointer value -1, not as null.
    if (converter == reinterpret_cast<GIConv>(-1)) return false;
    g_iconv_close(converter);
    return true;
}

// Charset names are short words; anything else is not looked up at all.
bool is_charset_name(std::string_view name) {
    // The slash is not among the allowed characters, so a suffix such as "//TRANSLIT", which iconv
    // would act on, is refused with the name.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+'))
            return false;
    return true;
}

// The first name of `charset` that iconv reads: GMime's mapping, the name
// itself, ICU's MIME and IANA names, then every alias ICU lists.
std::string resolve_converter_name(const std::string& charset) {
    header_options();
    const char* mapped = g_mime_charset_iconv_name(charset.c_str());
    if (mapped && iconv_reads(mapped)) return mapped;
    if (iconv_reads(charset.c_str())) return charset;
    for (const char* standard : {"MIME", "IANA"}) {
        UErrorCode error = U_ZERO_ERROR;
        const char* name = ucnv_getStandardName(charset.c_str(), standard, &error);
        if (U_SUCCESS(error) && name && iconv_reads(name)) return name;
    }
    UErrorCode error = U_ZERO_ERROR;
    const std::uint16_t count = ucnv_countAliases(charset.c_str(), &error);
    for (std::uint16_t i = 0; U_SUCCESS(error) && i < count; ++i) {
        // A fresh code for each alias: ICU functions return at once when handed a failed one, so a
        // shared code would let one bad alias end the search.
        UErrorCode alias_error = U_ZERO_ERROR;
        const char* alias = ucnv_getAlias(charset.c_str(), i, &alias_error);
        if (U_SUCCESS(alias_error) && alias && iconv_reads(alias)) return alias;
    }
    return {};
}

// Quoted-printable of an encoded word: "_" is a space.
std::string q_word_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
                   g_ascii_isxdigit(text[i + 2])) {
            // "=E9" gives 14 * 16 + 9 = 0xE9. An "=" without two hex digits after it falls to the
            // last branch and stays as written.
            out.push_back(static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                            g_ascii_xdigit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

constexpr std::size_t max_encoded_text = 1024;

struct encoded_word {
    std::string charset;  // lower-cased, without an RFC 2231 language
    std::string bytes;    // the decoded bytes, not yet converted
    std::size_t end = 0;  // index after the closing "?="
};

// The encoded word "=?charset?b|q?text?=" that starts at `at`, if one does.
std::optional<encoded_word> read_encoded_word(std::string_view s, std::size_t at) {
    // The caller has seen "=?" at `at`, so at + 2 is within the string and substr cannot throw. In
    // "=?utf-8?q?a?=" read from 0, charset_end is 7, the encoding stands at 8, the text starts at
    // 10, it closes at 11 and `end` is 13.
    const auto charset_in_window = s.substr(at + 2, 80).find('?');
    if (charset_in_window == std::string_view::npos) return std::nullopt;
    const auto charset_end = at + 2 + charset_in_window;
    if (charset_end + 2 >= s.size() || s[charset_end + 2] != '?') return std::nullopt;
    std::string charset = ascii_lower(s.substr(at + 2, charset_end - at - 2));
    if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);
    if (charset.empty() || charset.find_first_of(" \t\r\n") != std::string::npos)
        return std::nullopt;
    const char encoding = g_ascii_tolower(s[charset_end + 1]);
    if (encoding != 'b' && encoding != 'q') return std::nullopt;
    const auto text_start = charset_end + 3;
    // Words are short; looking further would make a hostile header of many
    // unclosed words slow to read.
    const auto window = s.substr(text_start, max_encoded_text);
    // The search starts after the third "?", so in "=?utf-8?q?=41?=" that "?" and the "=" of "=41"
    // are not taken for the close. The close must lie wholly inside the window, which leaves at
    // most 1022 characters of text.
    const auto close_in_window = window.find("?=");
    if (close_in_window == std::string_view::npos) return std::nullopt;
    const auto close = text_start + close_in_window;
    const auto text = s.substr(text_start, close - text_start);
    encoded_word word;
    word.charset = std::move(charset);
    if (encoding == 'b') {
        // Each word is padded on its own: a word's "=" ends that word only.
        word.bytes = decode_base64url(text, true).value_or("");
    } else {
        word.bytes = q_word_bytes(text);
    }
    word.end = close + 2;
    return word;
}

// ASCII is a subset of UTF-8, so mail labelled us-ascii that holds UTF-8 bytes all the same is
// read as UTF-8, without a converter.
bool is_utf8_name(std::string_view lower) {
    return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

// The names of UTF-16 that leave the byte order to a mark.
bool is_unordered_utf16(std::string_view lower) {
    return lower == "utf-16" || lower == "utf16" || lower == "ucs-2" || lower == "ucs2" ||
           lower == "iso-10646-ucs-2";
}

// Counts NULs in the first and second byte of each pair; an odd last byte is ignored. "Hi" as 48
// 00 69 00 gives first 0, second 2, so little-endian. A tie, as in text without NULs, gives false,
// which the caller reads as big-endian.
bool reads_little_endian(std::string_view bytes) {
    std::size_t first = 0, second = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        first += bytes[i] == '\0';
        second += bytes[i + 1] == '\0';
    }
    return second > first;
}

// Takes the URL alphabet and the standard one, even mixed in one text. "=" is not included, since
// decode_base64url treats it as the end of the data.
bool is_base64_character(char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '+' || c == '/';
}

void append_utf8(std::string& out, gunichar c) {
    char buf[6];
    int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Independent of the locale, so names compare the same everywhere. Only A to Z change: bytes from
// 0x80 up and the length stay, so offsets in the result fit the input.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = g_ascii_tolower(c);
    return out;
}

std::string converter_name(std::string_view charset) {
    std::string name = ascii_lower(charset);
    if (!is_charset_name(name)) return {};
    // Mail names few charsets; the look-up opens converters, so its answers
    // are kept, up to a bound that hostile mail cannot push memory past.
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    {
        std::lock_guard lock(mutex);
        if (auto it = known.find(name); it != known.end()) return it->second;
    }
    // Resolved without the lock, so a slow look-up holds up no other thread. Two threads may
    // resolve the same name at once; emplace keeps the first answer.
    std::string resolved = resolve_converter_name(name);
    std::lock_guard lock(mutex);
    // Empty answers are kept too, so an unknown charset is searched for once. When the map is
    // full, further names are still resolved, just not remembered.
    if (known.size() < 512) known.emplace(name, resolved);
    return resolved;
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    std::string declared = ascii_lower(charset);
    if (declared.empty() || is_utf8_name(declared)) {
        if (is_utf8(bytes)) return std::string(bytes);
    } else {
        // The declared charset comes before the UTF-8 check because bytes of another charset can
        // also be valid UTF-8: ISO-2022-JP text consists of ASCII bytes and would otherwise be
        // returned undecoded.
        if (auto name = converter_name(declared); !name.empty())
            if (auto text = convert(bytes, name.c_str())) return *text;
        if (is_utf8(bytes)) return std::string(bytes);
    }
    // Windows-1252 assigns no character to a few bytes, 0x81 among them, and a converter may
    // refuse them. latin1 takes every byte, so the function still ends with a text.
    if (auto text = convert(bytes, "WINDOWS-1252")) return *text;
    return latin1(bytes);
}

std::string html_meta_charset(std::string_view html) {
    // Where browsers look for it: the first kilobytes.
    const std::string head = ascii_lower(html.substr(0, 4096));
    for (auto meta = head.find("<meta"); meta != std::string::npos;
         meta = head.find("<meta", meta + 5)) {
        const auto close = head.find('>', meta);
        // Without a closing ">" the tag runs to the end of the head, so a tag cut off by the
        // 4096-byte limit is still read.
        const std::string_view tag =
            std::string_view(head).substr(meta, close == std::string::npos ? close : close - meta);
        // Both <meta charset="x"> and the content="text/html; charset=x" of
        // <meta http-equiv="Content-Type">.
        auto at = tag.find("charset");
        if (at == std::string_view::npos) continue;
        // The 7 is the length of "charset". Requiring "=" next passes over tags that only mention
        // the word, and the scan goes on with the next meta tag.
        at = tag.find_first_not_of(" \t\r\n", at + 7);
        if (at == std::string_view::npos || tag[at] != '=') continue;
        at = tag.find_first_not_of(" \t\r\n\"'", at + 1);
        if (at == std::string_view::npos) continue;
        const auto end = tag.find_first_of(" \t\r\n\"';/", at);
        std::string name(tag.substr(at, end == std::string_view::npos ? end : end - at));
        // A value that is no charset name does not end the search; a later meta tag may still
        // supply one.
        if (is_charset_name(name)) return name;
    }
    return {};
}

std::string body_to_utf8(std::string_view bytes, std::string_view declared_charset, bool html) {
    // A byte-order mark names the encoding more surely than any declaration
    // or guess, as browsers read it; it is not part of the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return platform::text::sanitize_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return platform::text::utf16_to_utf8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return platform::text::utf16_to_utf8(bytes.substr(2), true);
    // UTF-16 without a mark is big-endian (RFC 2781), unless the bytes
    // plainly say otherwise: NULs in the second byte of each pair, as Latin
    // text written little-endian has them.
    if (is_unordered_utf16(ascii_lower(declared_charset)))
        return platform::text::utf16_to_utf8(bytes, !reads_little_endian(bytes));
    // The page's own meta tag counts only when the caller has no declared charset. With "utf-8"
    // declared, a meta tag naming another charset is not looked at.
    if (declared_charset.empty() && html) return to_utf8(bytes, html_meta_charset(bytes));
    return to_utf8(bytes, declared_charset);
}

std::string charset_of_content_type(std::string_view content_type) {
    header_options();
    // GMime needs a terminated string, which a string_view does not promise.
    std::string value(content_type);
    std::unique_ptr<GMimeContentType, decltype(&g_object_unref)> type(
        g_mime_content_type_parse(header_options(), value.c_str()), g_object_unref);
    if (!type) return {};
    const char* charset = g_mime_content_type_get_parameter(type.get(), "charset");
    // The parameter belongs to the parsed type, so it is copied before the type is released. An
    // empty result lets body_to_utf8 look for a meta tag in HTML.
    return charset ? std::string(charset) : std::string();
}

namespace {

// Walks a header value: `plain` gets the text outside encoded words (never
// the white space between two of them), `run` the bytes of each run of
// adjacent encoded words of one charset, joined: a sender may split a
// character between two words.
template <class Plain, class Run>
void scan_encoded_words(std::string_view value, Plain&& plain, Run&& run) {
    // Worked case: "=?utf-8?q?=C3?= =?utf-8?q?=A9?=" reaches `run` once, with the bytes C3 A9,
    // which convert to one "é"; converted word by word, each half would be invalid UTF-8.
    std::string run_charset, run_bytes;
    bool in_run = false;
    auto end_run = [&] {
        if (in_run) run(run_bytes, run_charset);
        in_run = false;
        run_bytes.clear();
    };
    std::size_t plain_start = 0;
    std::size_t i = 0;
    while (i + 1 < value.size()) {
        if (value[i] != '=' || value[i + 1] != '?') {
            ++i;
            continue;
        }
        auto word = read_encoded_word(value, i);
        // plain_start is not moved here, so an "=?" that opens no valid word stays part of the
        // plain text.
        if (!word) {
            ++i;
            continue;
        }
        const auto between = value.substr(plain_start, i - plain_start);
        const bool adjacent =
            in_run && between.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (adjacent && word->charset == run_charset) {
            run_bytes += word->bytes;
        } else {
            // The open run is handed over before the text that follows it, which keeps the output
            // in the order of the header. Adjacent words of different charsets also get here: they
            // form two runs, and the blanks between them are still dropped.
            end_run();
            if (!adjacent) plain(between);
            run_charset = word->charset;
            run_bytes = std::move(word->bytes);
            in_run = true;
        }
        i = plain_start = word->end;
    }
    // The last run goes out before the tail. The tail is passed on whole, so blanks after the last
    // word are kept.
    end_run();
    plain(value.substr(plain_start));
}

}  // namespace

// Plain stretches are converted without a charset, so raw 8-bit text gets the guesses of to_utf8,
// while each run uses the charset its words name.
std::string decode_header_text(std::string_view value) {
    std::string out;
    scan_encoded_words(
        value, [&](std::string_view text) { out += to_utf8(text); },
        [&](const std::string& bytes, const std::string& charset) {
            out += to_utf8(bytes, charset);
        });
    return out;
}

// Rewrites each run as a single Base64 word in its own charset, without converting it, so that a
// later parser meets no split characters. The two words for C3 and A9 become "=?utf-8?b?w6k=?=".
std::string join_encoded_words(std::string_view value) {
    std::string out;
    scan_encoded_words(
        value, [&](std::string_view text) { out += text; },
        [&](const std::string& bytes, const std::string& charset) {
            // The scanner drops the blanks between words of different charsets. A space is put
            // back to keep the words apart; decoders ignore it between encoded words, so it adds
            // nothing to the text.
            if (out.ends_with("?=")) out += ' ';
            g_chars encoded(
                g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
            out += "=?" + charset + "?b?" + encoded.get() + "?=";
        });
    return out;
}

std::string header_parameter(std::string_view header_value, std::string_view parameter) {
    // A quoted value with encoded words is read here: GMime's reading loses
    // a character split between two words.
    std::size_t i = header_value.find(';');
    // This first pass returns only values that contain "=?". The others are left to GMime below,
    // which also understands the RFC 2231 forms with a charset or numbered pieces.
    while (i != std::string_view::npos && i < header_value.size()) {
        ++i;
        const auto equals = header_value.find('=', i);
        if (equals == std::string_view::npos) break;
        auto name = header_value.substr(i, equals - i);
        const auto first = name.find_first_not_of(" \t\r\n");
        const auto last = name.find_last_not_of(" \t\r\n");
        name = first == std::string_view::npos ? std::string_view()
                                               : name.substr(first, last - first + 1);
        std::size_t at = header_value.find_first_not_of(" \t\r\n", equals + 1);
        std::string raw;
        if (at != std::string_view::npos && header_value[at] == '"') {
            // Stops on the closing quote and drops the backslash of an escaped character. The next
            // ";" is searched from there, so a semicolon inside the quotes does not end the
            // parameter.
            for (++at; at < header_value.size() && header_value[at] != '"'; ++at) {
                if (header_value[at] == '\\' && at + 1 < header_value.size()) ++at;
                raw.push_back(header_value[at]);
            }
            i = header_value.find(';', at);
        } else {
            i = at == std::string_view::npos ? at : header_value.find(';', at);
            if (at != std::string_view::npos)
                raw = header_value.substr(
                    at, (i == std::string_view::npos ? header_value.size() : i) - at);
        }
        if (ascii_lower(name) == ascii_lower(parameter) && raw.find("=?") != std::string::npos)
            return decode_header_text(raw);
    }
    const auto semicolon = header_value.find(';');
    if (semicolon == std::string_view::npos) return {};
    // GMime reads a C string: a NUL in a value would end the whole list
    // there. Controls have no place in a parameter; folding stays.
    std::string list;
    for (char c : header_value.substr(semicolon + 1)) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f) continue;
        list.push_back(c);
    }
    std::unique_ptr<GMimeParamList, decltype(&g_object_unref)> params(
        g_mime_param_list_parse(header_options(), list.c_str()), g_object_unref);
    if (!params) return {};
    std::string wanted(parameter);
    const int count = g_mime_param_list_length(params.get());
    const char* found = nullptr;
    // No early exit: when a name occurs more than once, the last one wins.
    for (int n = 0; n < count; ++n) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params.get(), n);
        const char* param_name = g_mime_param_get_name(param);
        if (param_name && g_ascii_strcasecmp(param_name, wanted.c_str()) == 0)
            found = g_mime_param_get_value(param);
    }
    // The value belongs to the list, so it is copied into the result before the list is released.
    // A missing parameter and an empty one both give an empty string.
    return found ? to_utf8(found) : std::string();
}

std::optional<std::string> decode_base64url(std::string_view text, bool skip_junk) {
    std::string clean;
    clean.reserve(text.size());
    bool padded = false;
    for (char c : text) {
        // Data ends at the first "=". Alphabet characters after it make strict decoding fail and
        // are dropped with `skip_junk`; white space is ignored in both modes.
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
        // "QUJDR" has five characters: the "R" holds only 6 bits and is dropped, and "QUJD"
        // decodes to "ABC".
        clean.pop_back();
    }
    try {
        return platform::base64url_decode(clean);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// One pass, and decoded output is not read again: "&amp;lt;" becomes "&lt;", not "<".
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
            // At most 8 digits keep stoul in range: even FFFFFFFF fits in 32 bits.
            if (!digits.empty() && digits.size() <= 8 &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                    std::string::npos) {
                auto v = std::stoul(digits, nullptr, hex ? 16 : 10);
                // Zero, surrogates and values above 0x10FFFF are refused, so "&#xD800;" stays as
                // written, while "&#233;" gives "é".
                if (v > 0 && g_unichar_validate(static_cast<gunichar>(v)))
                    c = static_cast<gunichar>(v);
            }
        } else if (const htmlEntityDesc* entity =
                       htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
            c = entity->value;
        }
        if (!c) {
            // Only the "&" is written, and reading resumes right after it, so a real reference
            // further on is still found: in "& &lt;" the first try reads the name " &lt" and
            // fails, the second finds "lt", and the result is "& <".
            out.push_back(text[i++]);
            continue;
        }
        append_utf8(out, *c);
        i = end + 1;
    }
    return out;
}

std::string escape_text_breakable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    // Characters are told apart as the engine draws them (a letter with its
    // marks, an emoji sequence), looked up only where a run has grown long.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
        utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
        U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status) : nullptr,
        ubrk_close);
    if (characters) ubrk_setUText(characters.get(), utf8.get(), &status);
    // For UTF-8 text ICU counts positions in bytes, so `i` serves directly as a boundary position;
    // the 32-bit cast sets the size limit. If ICU fails or the text is too long, no breaks are
    // added, but the text is still escaped in full.
    const bool can_break =
        characters && U_SUCCESS(status) && text.size() < static_cast<std::size_t>(INT32_MAX);
    // `run` counts bytes, not characters, since the last white space or break; `piece` is where
    // the text not yet written begins. With a limit of 4, "abcdef" would be broken between "d" and
    // "e".
    std::size_t run = 0, piece = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            run = 0;
        } else if (run >= k_longest_unbroken_run && can_break &&
                   (static_cast<unsigned char>(c) & 0xC0) != 0x80 &&
                   ubrk_isBoundary(characters.get(), static_cast<int32_t>(i))) {
            // Escaping whole pieces of the source keeps a break from landing inside an entity, and
            // keeps `i` and `piece` as offsets into the unescaped text.
            out += platform::html::escape_html(text.substr(piece, i - piece));
            out += "<wbr>";
            piece = i;
            run = 0;
        }
        ++run;
    }
    out += platform::html::escape_html(text.substr(piece));
    return out;
}

std::string plain_text_to_html(std::string_view text) {
    std::string body;
    body.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            // The carriage return of a CR LF pair is skipped and the next round writes its line
            // feed; a lone one becomes a line feed itself.
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            body.push_back('\n');
            continue;
        }
        body.push_back(text[i]);
    }
    // pre-wrap makes line feeds and runs of spaces show without further markup. The page declares
    // UTF-8, so `text` has to be converted before it comes here.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"></head><body>"
           "<div style=\"white-space: pre-wrap; word-wrap: break-word;\">" +
           escape_text_breakable(body) + "</div></body></html>\n";
}

}  // namespace mail_text
