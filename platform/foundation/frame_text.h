// The text form of a window frame kept in the user defaults:
// "{{x, y}, {width, height}}", the origin pair and the size pair each in
// braces, both inside outer braces. Numbers are written in the shortest form
// that reads back the same, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct frame_rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const frame_rect&) const = default;
};

std::string string_from_rect(const frame_rect& rect);

// Reads the first four numbers of the text in order (x, y, width, height),
// skipping whatever lies between them; a number the text lacks reads 0, so a
// text that is no rectangle gives the rectangle of all 0.
frame_rect rect_from_string(std::string_view text);

}  // namespace platform
