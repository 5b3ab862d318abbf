#include "content/address_utility.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace {

bool is_blank(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

icu::UnicodeString trimmed(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::int32_t start = 0, end = s.length();
    while (start < end && is_blank(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start) {
        auto prev = s.moveIndex32(end, -1);
        if (!is_blank(s.char32At(prev))) break;
        end = prev;
    }
    return icu::UnicodeString(s, start, end - start);
}

}  // namespace

std::string VKOAddressUtility::unique_address_id(std::string_view mail, std::string_view name) {
    auto key = trimmed(mail);
    key.append(u'_').append(trimmed(name));
    key.toLower(icu::Locale::getRoot());
    std::string out;
    key.toUTF8String(out);
    return out;
}
