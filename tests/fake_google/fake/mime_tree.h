// Turns an RFC 822 message into what Gmail derives from it: the payload tree
// of users.messages.get in full format, and the header facts search needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake_google/fake/http_types.h"

namespace fake_google {

struct mime_part {
    std::string part_id;  // "" for the root, "0", "1", "0.1" below it
    std::string mime_type;
    std::string filename;
    header_list headers;
    bool multipart = false;
    std::string data;           // decoded bytes of a leaf
    std::string attachment_id;  // set where has_attachment_id holds
    std::vector<mime_part> parts;
};

struct parsed_message {
    mime_part payload;
    std::string from, to, cc, bcc, subject;  // decoded, for search
    std::string message_id;                  // without angle brackets
    std::vector<std::string> references;     // In-Reply-To and References ids
    std::optional<std::int64_t> date_ms;
    std::string text;  // readable body text, UTF-8
};

// Whether Gmail lists the part's data by an attachment id instead of inline:
// a leaf with a file name, or any leaf that is not text.
bool has_attachment_id(const mime_part& part);

// Throws google_error 400 when the bytes are not a message.
parsed_message parse_message(std::string_view raw);

// Visits every part of the tree, the root first.
template <typename F>
void for_each_part(const mime_part& part, F&& f) {
    f(part);
    for (const auto& child : part.parts) for_each_part(child, f);
}
template <typename F>
void for_each_part(mime_part& part, F&& f) {
    f(part);
    for (auto& child : part.parts) for_each_part(child, f);
}

}  // namespace fake_google
