// The plain text of an RTF document, as a reader of styled text would show
// it: paragraphs and line breaks become line feeds, tables become tabs,
// font tables, pictures, field instructions and other destinations are left
// out, and \'hh and \u escapes are decoded in the document's code page.
// HTML wrapped in RTF (\fromhtml) gives its RTF rendering.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// None when the bytes are not an RTF document ("{\rtf" after blanks).
std::optional<std::string> rtf_to_plain_text(std::string_view rtf);

}  // namespace platform::text
