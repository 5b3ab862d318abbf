// Text from received mail as valid UTF-8, whatever the sender declared:
// charset conversion with fallbacks, RFC 2047 encoded words, lenient
// base64url. Mail is hostile input: nothing here throws on bad bytes, and
// every result is valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail_text {

// `bytes` read in `charset` (a MIME charset name, any case). Undeclared,
// unknown or wrong charsets fall back to UTF-8 when the bytes are valid
// UTF-8, then Windows-1252, then ISO 8859-1, which maps every byte.
std::string to_utf8(std::string_view bytes, std::string_view charset = {});

// The name under which the system's converter reads `charset` (a MIME
// charset name or any alias of it, such as "x-sjis" or "cp932"); empty when
// no converter reads it.
std::string converter_name(std::string_view charset);

// The charset an HTML document declares in a <meta charset> or <meta
// http-equiv="Content-Type"> near its start; empty when none.
std::string html_meta_charset(std::string_view html);

// A text body part as UTF-8: in the encoding its byte-order mark names
// (UTF-8, UTF-16 LE or BE; the mark dropped), else in the charset its MIME
// header declares, else, for HTML, the charset of its <meta>; then as
// to_utf8 does.
std::string body_to_utf8(std::string_view bytes, std::string_view declared_charset, bool html);

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of_content_type(std::string_view content_type);

// An unstructured header value (Subject, a display name, a file name) with
// its encoded words decoded, also when they are malformed, split in the
// middle of a character across adjacent words, or in a charset they do not
// declare; 8-bit text is converted as to_utf8 does.
std::string decode_header_text(std::string_view value);

// `value` with each run of adjacent encoded words of one charset written as
// one word, the rest as it was: for a parser that decodes words one by one,
// such as GMime's address parser.
std::string join_encoded_words(std::string_view value);

// The value of `parameter` (such as "filename") in a Content-Type or
// Content-Disposition value, decoded: RFC 2231 continuations and charsets,
// and RFC 2047 words in a quoted value as decode_header_text reads them.
// Empty when the parameter is missing.
std::string header_parameter(std::string_view header_value, std::string_view parameter);

// Base64 in the URL-safe alphabet as Gmail sends it, read leniently: the
// standard alphabet, missing padding, white space and line breaks are
// accepted. Other characters give none, unless `skip_junk` is set: then they
// are passed over, so that a damaged body still shows what can be read.
std::optional<std::string> decode_base64url(std::string_view text, bool skip_junk = false);

// `text` with its HTML character references (named and numeric) replaced.
std::string unescape_html(std::string_view text);

// `text` escaped for HTML, with an optional line break (<wbr>) put into
// each run of more than `k_longest_unbroken_run` bytes with no white space,
// between two characters drawn apart. The engine's line breaking of one
// run costs time that grows with the square of its length: a line of one
// unbroken "word" megabytes long held the web process for minutes. The
// breaks add no character to what is drawn, copied or searched.
inline constexpr std::size_t k_longest_unbroken_run = 2048;
std::string escape_text_breakable(std::string_view text);

// A text body as an HTML document that keeps its lines, and the spaces in
// them, in one block of text.
std::string plain_text_to_html(std::string_view text);

// `text` lower-cased in ASCII.
std::string ascii_lower(std::string_view text);

}  // namespace mail_text
