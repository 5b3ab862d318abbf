// The one normal form of an address: every comparison, key and stored
// contact or icon address goes through it, so that " Ann@Example.COM" and
// "ann@example.com" are one address everywhere.
#pragma once

#include <string>
#include <string_view>

// `text` without blanks at either end: the tab and the Unicode space
// separators. Line breaks are kept (they are not blanks of an address).
std::string trim_blanks(std::string_view text);

// Lower case by the root locale's rules; blanks stay.
std::string root_lower(std::string_view text);

// trim_blanks, then root_lower.
std::string normalized_address(std::string_view text);
