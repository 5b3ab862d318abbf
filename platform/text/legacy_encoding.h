// Decoding of the character sets that old mail programs write (TNEF files,
// RTF bodies, bodies with no declared charset). Every byte maps to a
// character, so decoding never fails; the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::string windows1252_to_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);
// UTF-16 in the given byte order; a lone surrogate, a last odd byte and
// U+0000 become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace platform::text
