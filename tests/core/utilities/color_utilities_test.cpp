/*
 * Checks the colour conversions with tables of inputs and expected components: hex text, CSS rgba
 * text in both directions, HSB and Display P3. Parsers that can fail return an optional, and one
 * helper compares both the presence of a result and its components within a tolerance.
 */
#include "Core/utilities/color_utilities.h"

#include <gtest/gtest.h>

using platform::color;

namespace {

void expect_color(const std::optional<color>& got, const std::optional<color>& want,
                  const std::string& what, double tolerance = 1e-9) {
    // Stops the helper when only one side has a value, since reading the components of an empty
    // optional is undefined. The next line then ends the case where both are empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want) return;
    EXPECT_NEAR(got->red, want->red, tolerance) << what;
    EXPECT_NEAR(got->green, want->green, tolerance) << what;
    EXPECT_NEAR(got->blue, want->blue, tolerance) << what;
    EXPECT_NEAR(got->alpha, want->alpha, tolerance) << what;
}

}  // namespace

TEST(ColorFromHexString, Table) {
    struct Case {
        const char* text;
        double alpha;
        std::optional<color> expected;
    };
    // Alpha is clamped to 0..1, so 2.0 gives 1 and -1.0 gives 0. Three digits are doubled: f0a
    // becomes ff00aa, and aa is 170, hence 170/255 for blue. With eight digits the leading pair is
    // ignored and not taken as alpha.
    const Case cases[] = {
        {"#FFF", 2.0, color{1, 1, 1, 1}},
        {"0xFF0000", 1.0, color{1, 0, 0, 1}},
        {"0XFF0000", 1.0, color{1, 0, 0, 1}},
        {"#GG0000", 1.0, std::nullopt},
        {"f0a", 0.5, color{1, 0, 170.0 / 255, 0.5}},
        {"#00ff00", -1.0, color{0, 1, 0, 0}},
        {"##00ff00", 1.0, color{0, 1, 0, 1}},    // every "#" goes
        {"0x0x0000ff", 1.0, color{0, 0, 1, 1}},  // every "0x" goes
        {"#80ff0000", 1.0, color{1, 0, 0, 1}},   // only the last six digits count
        {"#", 1.0, std::nullopt},
        {"", 1.0, std::nullopt},
        {"0x", 1.0, std::nullopt},
        {"#12 345", 1.0, std::nullopt},
        {"#ffffffffffffffffff", 1.0, std::nullopt},  // beyond 64 bits
        {"-1", 1.0, color{1, 1, 1, 1}},              // two's complement: all bits set
    };
    for (const auto& c : cases)
        expect_color(color_from_hex_string(c.text, c.alpha), c.expected, c.text);
}

TEST(CssRgbaString, Table) {
    EXPECT_EQ(css_rgba_string(color{1, 0, 0, 1}), "rgba(255,0,0,1.00)");
    // 0.5 * 255 = 127.5 is rounded up to 128, and alpha is printed with two decimals.
    EXPECT_EQ(css_rgba_string(color{0.5, 0.5, 0.5, 0.25}), "rgba(128,128,128,0.25)");
    EXPECT_EQ(css_rgba_string(color{0, 0, 0, 0}), "rgba(0,0,0,0.00)");
}

TEST(ColorFromRgbaComponents, Table) {
    struct Case {
        const char* text;
        std::optional<color> expected;
    };
    // Colour parts are divided by 255 while alpha is used as it stands: 51 gives 0.2. Three or
    // four pieces must remain after empty ones are dropped. Results are not clamped, so -255 gives
    // -1.
    const Case cases[] = {
        {"255, 0, 0", color{1, 0, 0, 1}},
        {"0,0,255,0.5", color{0, 0, 1, 0.5}},
        {"1,2", std::nullopt},
        {"1,2,3,4,5", std::nullopt},
        {"", std::nullopt},
        {"255,,0,,0", color{1, 0, 0, 1}},        // empty pieces are dropped
        {"255px,abc, 51", color{1, 0, 0.2, 1}},  // trailing junk ignored, no number reads 0
        {"2.55e2,0,0", color{1, 0, 0, 1}},
        {" -255,0,0", color{-1, 0, 0, 1}},
    };
    for (const auto& c : cases)
        expect_color(color_from_rgba_components(c.text), c.expected, c.text);
}

TEST(ColorRoundTrip, RgbaTextReadsBackAsTheSameComponents) {
    // The components are whole steps of 1/255 and alpha has two decimals, so writing them loses
    // nothing; other values would come back rounded.
    const color c{51.0 / 255, 102.0 / 255, 153.0 / 255, 0.75};
    std::string css = css_rgba_string(c);
    ASSERT_EQ(css, "rgba(51,102,153,0.75)");
    // Cuts off the five characters of "rgba(" and the closing bracket, as the parser takes only
    // the list between them.
    const auto inner = css.substr(5, css.size() - 6);
    expect_color(color_from_rgba_components(inner), c, inner);
}

TEST(ColorFromHsb, Table) {
    struct Case {
        double h, s, b;
        color expected;
    };
    // The last row, worked through: 0.975 * 6 = 5.85, so sector 5 with fraction 0.85. Red is the
    // brightness 0.95, green is 0.95 * (1 - 0.93) = 0.0665, and blue is 0.95 * (1 - 0.93 * 0.85) =
    // 0.199025.
    const Case cases[] = {
        {0.0, 1.0, 1.0, color{1, 0, 0, 1}},
        {1.0 / 3, 1.0, 1.0, color{0, 1, 0, 1}},
        {2.0 / 3, 1.0, 1.0, color{0, 0, 1, 1}},
        {1.0, 1.0, 1.0, color{1, 0, 0, 1}},            // hue wraps
        {0.5, 0.0, 0.25, color{0.25, 0.25, 0.25, 1}},  // no saturation: grey of the brightness
        {0.975, 0.93, 0.95, color{0.95, 0.0665, 0.199025, 1}},
    };
    for (const auto& c : cases) {
        expect_color(color_from_hsb(c.h, c.s, c.b, 1.0), c.expected, std::to_string(c.h));
    }
}

TEST(ColorFromDisplayP3, PrimariesAndGreysConvert) {
    // The conversion goes through rounded matrix factors, so white needs a wider tolerance than
    // the default; black is zero throughout and does not.
    expect_color(color_from_display_p3(1, 1, 1, 0.5), color{1, 1, 1, 0.5}, "white", 1e-6);
    expect_color(color_from_display_p3(0, 0, 0, 1), color{0, 0, 0, 1}, "black");
    // Both spaces share the white point and the transfer curve, so a grey keeps its value.
    const color grey = color_from_display_p3(0.5, 0.5, 0.5, 1);
    EXPECT_NEAR(grey.red, 0.5, 1e-4);
    EXPECT_NEAR(grey.blue, 0.5, 1e-4);
    // P3 red lies outside sRGB: clipped to the sRGB red.
    expect_color(color_from_display_p3(1, 0, 0, 1), color{1, 0, 0, 1}, "p3 red", 1e-6);
}
