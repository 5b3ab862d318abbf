// The page's answer to a read of the editor's body, as one text: a JSON
// header line, then the new pieces joined. A long body crosses as text that
// is copied, not as JSON that is written out and parsed again on the main
// thread (a 1 MB quote cost some 25 ms that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VKOHtmlUpdate {
    std::uint64_t version = 0;
    // Pieces kept from the version the read named, at the front and at the
    // back; absent when the answer carries every piece.
    std::optional<std::size_t> front, back;
    std::vector<std::string> pieces;
    // The user has edited the body since the page loaded it.
    bool edited = false;
};

// The header gives each piece's length in UTF-16 code units, as the page
// counts; the pieces are UTF-8 here. Nothing when the text does not fit its
// header exactly.
std::optional<VKOHtmlUpdate> parse_html_update(std::string_view text);
