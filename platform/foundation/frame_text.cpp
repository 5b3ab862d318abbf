/*
 * Writes a rectangle as text and reads it back through to_chars and from_chars, which ignore the
 * locale. Reading scans for places where a number can start and takes up to four in order, so
 * braces and commas serve only as separators.
 */
#include "platform/foundation/frame_text.h"

#include <array>
#include <charconv>

namespace platform {

namespace {

std::string number_text(double value) {
    std::array<char, 32> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

// A dash or point counts only with something numeric after it, so a lone dash is skipped. The pair
// "-." passes even without a digit, and from_chars then rejects it.
bool starts_number(std::string_view text, std::size_t at) {
    char c = text[at];
    if (c >= '0' && c <= '9') return true;
    if ((c == '-' || c == '.') && at + 1 < text.size()) {
        char next = text[at + 1];
        return (next >= '0' && next <= '9') || (c == '-' && next == '.');
    }
    return false;
}

}  // namespace

std::string string_from_rect(const frame_rect& rect) {
    return "{{" + number_text(rect.x) + ", " + number_text(rect.y) + "}, {" +
           number_text(rect.width) + ", " + number_text(rect.height) + "}}";
}

frame_rect rect_from_string(std::string_view text) {
    std::array<double, 4> values{};
    std::size_t found = 0;
    std::size_t at = 0;
    while (found < values.size() && at < text.size()) {
        if (!starts_number(text, at)) {
            ++at;
            continue;
        }
        double value = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
        if (ec != std::errc()) {
            ++at;
            continue;
        }
        values[found++] = value;
        // Goes on behind the whole number, so that 300 is not read again as 00.
        at = static_cast<std::size_t>(end - text.data());
    }
    return {values[0], values[1], values[2], values[3]};
}

}  // namespace platform
