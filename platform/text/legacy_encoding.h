// Decoding of the single-byte character sets that old mail programs write
// (TNEF files, RTF bodies). Every byte maps to a character, so decoding
// never fails; the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::string windows1252_to_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace platform::text
