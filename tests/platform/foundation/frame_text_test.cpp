/*
 * Compares rectangles with their braced text in both directions, then gives the reader loose or
 * broken text, which yields a rectangle rather than an error.
 */
#include "platform/foundation/frame_text.h"

#include <gtest/gtest.h>

using platform::frame_rect;

TEST(FrameText, WritesAndReadsTheBracedForm) {
    struct row {
        frame_rect rect;
        const char* text;
    };
    const row rows[] = {
        {{0, 0, 800, 600}, "{{0, 0}, {800, 600}}"},
        {{-20.5, 1e3, 1024.25, 768}, "{{-20.5, 1000}, {1024.25, 768}}"},
        {{0.1, 0.2, 0.3, 0.4}, "{{0.1, 0.2}, {0.3, 0.4}}"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(platform::string_from_rect(r.rect), r.text);
        EXPECT_EQ(platform::rect_from_string(r.text), r.rect) << r.text;
    }
}

TEST(FrameText, ReadsLooseTextAsFarAsItGoes) {
    struct row {
        const char* text;
        frame_rect rect;
    };
    // Numbers fill x, y, width and height in the order found, and missing ones stay 0: "{{1, 2},
    // {3" reads as 1, 2, 3, 0. A fifth number is ignored, as is a minus sign with no digits.
    const row rows[] = {
        {"", {0, 0, 0, 0}},
        {"no rectangle", {0, 0, 0, 0}},
        {"{{10,20},{30,40}}", {10, 20, 30, 40}},
        {"{{1, 2}, {3", {1, 2, 3, 0}},
        {"{{-.5, -3}, {7, 8}} trailing 9", {-0.5, -3, 7, 8}},
        {"x-y {{4 5}} {6 7}", {4, 5, 6, 7}},
    };
    for (const auto& r : rows) EXPECT_EQ(platform::rect_from_string(r.text), r.rect) << r.text;
}
