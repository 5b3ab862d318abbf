// Reading one header field out of a built message's bytes.
#pragma once

#include <string>
#include <string_view>

namespace kova_test {

// The value of a header field of a message's bytes, unfolded, its blanks
// taken as one; empty when the message has no such field.
inline std::string header_field(std::string_view message, std::string_view name) {
    const std::string head = std::string(name) + ": ";
    std::size_t at = message.starts_with(head) ? 0 : message.find("\r\n" + head);
    if (at == std::string_view::npos) return {};
    at = message.find(head, at) + head.size();
    std::string value;
    for (; at < message.size(); ++at) {
        const char c = message[at];
        if (c == '\r' &&
            (at + 2 >= message.size() || (message[at + 2] != ' ' && message[at + 2] != '\t')))
            break;
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!blank)
            value += c;
        else if (!value.empty() && value.back() != ' ')
            value += ' ';
    }
    return value;
}

}  // namespace kova_test
