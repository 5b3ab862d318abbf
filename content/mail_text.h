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

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of_content_type(std::string_view content_type);

// An unstructured header value (Subject, a display name) with its encoded
// words decoded, also when they are malformed, split across words or in a
// charset they do not declare; 8-bit text is converted as to_utf8 does.
std::string decode_header_text(std::string_view value);

// Base64 in the URL-safe alphabet as Gmail sends it, read leniently: the
// standard alphabet, missing padding, white space and line breaks are
// accepted. Other characters give none, unless `skip_junk` is set: then they
// are passed over, so that a damaged body still shows what can be read.
std::optional<std::string> decode_base64url(std::string_view text, bool skip_junk = false);

// `text` with its HTML character references (named and numeric) replaced.
std::string unescape_html(std::string_view text);

// `text` lower-cased in ASCII.
std::string ascii_lower(std::string_view text);

}  // namespace mail_text
