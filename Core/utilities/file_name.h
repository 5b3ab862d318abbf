// Turning a name that came from outside (a mail attachment, a dropped file, a
// subject) into one harmless file-name component.
#pragma once

#include <string>
#include <string_view>

// Longest file-name component, in bytes, that Linux file systems accept.
inline constexpr std::size_t max_path_component_bytes = 255;

// Room left after a safe name for what Kova appends when it writes the file:
// the atomic write's ".XXXXXX", a copy's ".part", a free name's "_N" (up to
// twenty digits), and these together.
inline constexpr std::size_t reserved_name_suffix_bytes = 32;

// Longest name, in bytes, that safe_path_component gives.
inline constexpr std::size_t max_safe_name_bytes =
    max_path_component_bytes - reserved_name_suffix_bytes;

// A name from outside (an attachment's file name, a subject) as it may be
// shown, stored and written: valid UTF-8 (invalid bytes become U+FFFD),
// without C0 and C1 controls, DEL and the invisible direction marks,
// embeddings, overrides and isolates that can make "invoice\u202Efdp.exe"
// read as "invoiceexe.pdf"; only its last path component ('/' or '\'
// separated), trimmed of spaces; empty when nothing is left or only dots.
std::string clean_display_name(std::string_view name);

// `name` as a single path component: the characters clean_display_name
// removes and the path separators are dropped; a result that is empty, "."
// or ".." becomes `fallback`; a result longer than `max_bytes` is cut by
// fit_file_name. The default leaves room for every suffix Kova adds while it
// writes a file; a file created in one step under its final name may take
// max_path_component_bytes. Joined to a folder, the result always names an
// entry directly inside that folder.
std::string safe_path_component(std::string_view name, std::string_view fallback = "untitled",
                                std::size_t max_bytes = max_safe_name_bytes);

// The extension of a file name with its dot ("report.tar.gz" gives ".gz"),
// when it is short enough to be worth keeping through a cut; empty for a
// name without one, a hidden file's leading dot, or a long tail after a dot.
std::string_view kept_extension(std::string_view name);

// `name` (valid UTF-8) in at most `max_bytes` bytes: its stem is cut between
// user-perceived characters, so an accent or an emoji is never split from
// its base, and kept_extension stays whole.
std::string fit_file_name(std::string_view name, std::size_t max_bytes);

// Number of user-perceived characters of UTF-8 text.
std::size_t grapheme_count(std::string_view text);

// The first `count` user-perceived characters of UTF-8 text.
std::string_view first_graphemes(std::string_view text, std::size_t count);

// The longest start of UTF-8 text in at most `max_bytes` bytes that ends
// between user-perceived characters; when even the first character is
// longer (a letter under hundreds of marks), the longest start that ends
// between code points.
std::string_view grapheme_prefix(std::string_view text, std::size_t max_bytes);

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
