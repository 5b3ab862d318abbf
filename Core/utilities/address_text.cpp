/*
 * Brings text to one comparable form by cutting the blanks at its ends and then lowering its case.
 * Each of these two steps checks for pure ASCII first and works on bytes there, while other text
 * goes through ICU as UTF-16 and back. Both routes must agree on what a blank or a capital is, or
 * equal addresses would stop matching.
 */
#include "Core/utilities/address_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_blank(UChar32 c) {
    // The tab needs its own test because Unicode classes it as a control, not as a space
    // separator.
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

std::string_view trim_ascii(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

icu::UnicodeString trimmed(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::int32_t start = 0, end = s.length();
    while (start < end && is_blank(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start) {
        // moveIndex32 steps by whole code points, so a surrogate pair is never cut in half.
        auto prev = s.moveIndex32(end, -1);
        if (!is_blank(s.char32At(prev))) break;
        end = prev;
    }
    return icu::UnicodeString(s, start, end - start);
}

}  // namespace

// Addresses are nearly always ASCII, and ranking normalises several per
// imported message: that case skips the conversion to UTF-16 and back.
std::string trim_blanks(std::string_view text) {
    if (is_ascii(text)) return std::string(trim_ascii(text));
    std::string out;
    trimmed(text).toUTF8String(out);
    return out;
}

std::string root_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string normalized_address(std::string_view text) {
    return root_lower(trim_blanks(text));
}
