// Small text operations shared by several subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The unsigned 64-bit number `text` spells in base 16 (digits and letters a-f
// in either case, one optional leading sign), or 0 for anything else: empty
// text, other characters, a "0x" prefix, blanks, a negative value or one that
// does not fit.
std::uint64_t parse_hex_int(std::string_view text);

using md5_bytes = std::array<std::uint8_t, 16>;

// The MD5 digest of the text's bytes.
md5_bytes md5_digest(std::string_view text);

// `html` without the opening tags named `tag`; the tag name is a regular
// expression fragment ("!DOCTYPE" and "/html" work as written). Matching is
// case-insensitive. When the expression cannot be built the text comes back
// unchanged and the failure is logged.
std::string clean_tag(std::string_view tag, std::string_view html);

// `html` without the elements named `tag` and everything between their
// opening and closing tags, across lines; each element is removed on its own.
std::string clean_tag_till_closure(std::string_view tag, std::string_view html);
