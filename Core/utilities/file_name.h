// Turning a name that came from outside (a mail attachment, a dropped file, a
// subject) into one harmless file-name component.
#pragma once

#include <string>
#include <string_view>

// Longest file-name component, in bytes, that Linux file systems accept.
inline constexpr std::size_t max_path_component_bytes = 255;

// `name` as a single path component: path separators ('/' and '\'), NUL and
// other control characters are dropped; a result that is empty, "." or ".."
// becomes `fallback`; a result longer than max_path_component_bytes is cut at
// a character boundary, keeping a short extension. Joined to a folder, the
// result always names an entry directly inside that folder.
std::string safe_path_component(std::string_view name, std::string_view fallback = "untitled");

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// `text` as a file name that no other text shares: the bytes a-z, 0-9 and
// "_.@+-" stay (a leading "." does not), every other byte becomes "%XX" in
// upper-case hex; a result over 200 bytes becomes "%h" followed by the
// SHA-256 of `text` in lower-case hex. Never empty, ".", ".." or holding a
// separator, so joined to a folder it names an entry directly inside it.
// Every text from outside that names a file (an address, a domain, an
// account, a person's name) goes through it.
std::string encoded_file_name(std::string_view text);

// The file name of `text`'s grey variant ("ann@x.com.bw") or of its normal
// picture, by the same encoding: the variant is encoded_file_name(text) +
// ".bw", and a normal name that would itself end in ".bw" has that dot
// written "%2E" ("a@x.bw" gives "a@x%2Ebw"). So no address's picture shares
// a file with another's, nor with any grey variant.
std::string encoded_file_name(std::string_view text, bool grey_variant);
