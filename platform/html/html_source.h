// The HTML source as a browser's tokenizer reads it, where libxml2's parser
// reads it otherwise.
#pragma once

#include <string>
#include <string_view>

namespace platform::html {

// The source with the content of xmp, textarea and plaintext elements written
// as the text a browser reads there (a plaintext element runs to the end),
// so that no markup inside them becomes elements. Linear in the size of the
// source.
std::string with_raw_text_escaped(std::string_view html);

// An HTML start tag with this name (lower case) ends SVG or MathML content:
// a browser reads it, and what follows, as HTML again.
bool leaves_foreign_content(std::string_view name);

}  // namespace platform::html
