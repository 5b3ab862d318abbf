/*
 * Converts between colours and their text forms, and from the HSB and Display P3 models. The text
 * parsers return nothing when the overall shape is wrong, but differ in strictness: hexadecimal
 * text must parse to its last character, while each comma-separated number may carry trailing
 * junk. Number parsing and printing use from_chars and to_chars, so the process locale has no
 * influence.
 */
#include "Core/utilities/color_utilities.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Removes matches from left to right without rescanning the joined result. `what` must not be
// empty, because a match of length zero would never advance the loop.
std::string remove_all(std::string text, std::string_view what, bool ignore_case) {
    auto same = [&](std::size_t at) {
        for (std::size_t i = 0; i < what.size(); ++i) {
            char a = text[at + i], b = what[i];
            if (ignore_case) {
                a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
                b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
            }
            if (a != b) return false;
        }
        return true;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + what.size() <= text.size() && same(i)) {
            i += what.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Signed 64-bit base-16 parsing with one optional sign; nothing on any other
// character or on overflow.
std::optional<std::int64_t> parse_signed_hex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A negative number may reach 2^63, one more than a positive one. Negating in unsigned
    // arithmetic below then yields the lowest 64-bit value without signed overflow.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// The leading number of `text` read leniently: blanks skipped, trailing junk
// ignored, 0 when no number starts the text.
double leading_double(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    auto digits = [&] {
        std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        return i - from;
    };
    std::size_t count = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        count += digits();
    }
    if (count == 0) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::size_t mark = i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An "e" without digits is not an exponent: "2em" goes back to the mark and reads as 2.
        if (digits() == 0) i = mark;
    }
    std::string_view number = text.substr(start, i - start);
    // from_chars accepts a leading minus but not a plus.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    double value = 0.0;
    // When the number is out of range from_chars leaves `value` untouched, so "1e999" gives 0.
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}

}  // namespace

std::optional<platform::color> color_from_hex_string(std::string_view text, double alpha) {
    std::string hex(text);
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
        hex = remove_all(hex, "0x", true);
    } else if (!hex.empty() && hex[0] == '#') {
        hex = remove_all(hex, "#", false);
    }
    // Doubles each digit: "#f80" becomes "ff8800", so green is 0x88 / 255, about 0.53. The list
    // copies the characters before hex is overwritten. A signed three-character text such as "-12"
    // becomes "--1122", which the parser refuses.
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.empty()) return std::nullopt;
    const auto value = parse_signed_hex(hex);
    if (!value) return std::nullopt;
    // The conversion keeps the two's complement bits, so the shifts below work on negative input
    // too: "-1" has all bits set and gives white.
    const auto bits = static_cast<std::uint64_t>(*value);
    return platform::color{
        static_cast<double>((bits >> 16) & 0xff) / 255.0,
        static_cast<double>((bits >> 8) & 0xff) / 255.0,
        static_cast<double>(bits & 0xff) / 255.0,
        std::clamp(alpha, 0.0, 1.0),
    };
}

namespace {

// Fixed-point text that does not follow the process locale (the interface
// sets one, and CSS always wants a dot).
std::string fixed(double value, int decimals) {
    // Large enough for the greatest double, whose integer part has 309 digits, with a sign, a dot
    // and two decimals.
    char text[400];
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

}  // namespace

std::string css_rgba_string(const platform::color& c) {
    return "rgba(" + fixed(c.red * 255.0, 0) + "," + fixed(c.green * 255.0, 0) + "," +
           fixed(c.blue * 255.0, 0) + "," + fixed(c.alpha, 2) + ")";
}

std::optional<platform::color> color_from_rgba_components(std::string_view text) {
    std::vector<double> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        // Empty fields are skipped, not read as zero: "255,,0,0" has three values. A field without
        // a leading number still counts, as 0. Values are not clamped, so 300 gives a channel
        // above 1.
        if (comma > start) values.push_back(leading_double(text.substr(start, comma - start)));
        start = comma + 1;
    }
    if (values.size() != 3 && values.size() != 4) return std::nullopt;
    return platform::color{values[0] / 255.0, values[1] / 255.0, values[2] / 255.0,
                           values.size() == 4 ? values[3] : 1.0};
}

platform::color color_from_hsb(double hue, double saturation, double brightness, double alpha) {
    // Subtracting the floor wraps the hue, so 1.25 and -0.75 both act as 0.25. That gives h6 1.5,
    // sector 1 and f 0.5; at full saturation and brightness the colour is 0.5, 1, 0.
    const double h6 = (hue - std::floor(hue)) * 6.0;
    // Rounding can make h6 exactly 6 for a tiny negative hue; the remainder sends it back to
    // sector 0.
    const int sector = static_cast<int>(h6) % 6;
    const double f = h6 - std::floor(h6);
    const double v = brightness;
    const double p = v * (1.0 - saturation);
    const double q = v * (1.0 - saturation * f);
    const double t = v * (1.0 - saturation * (1.0 - f));
    switch (sector) {
        case 0:
            return {v, t, p, alpha};
        case 1:
            return {q, v, p, alpha};
        case 2:
            return {p, v, t, alpha};
        case 3:
            return {p, q, v, alpha};
        case 4:
            return {t, p, v, alpha};
        default:
            return {v, p, q, alpha};
    }
}

platform::color color_from_display_p3(double red, double green, double blue, double alpha) {
    // Both spaces share the sRGB transfer curve and the D65 white point; only
    // the primaries differ.
    auto decode = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    auto encode = [](double c) {
        c = std::clamp(c, 0.0, 1.0);
        return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    };
    // The matrix below holds only for linear light, so the transfer curve is undone first and
    // applied again by encode.
    const double r = decode(red), g = decode(green), b = decode(blue);
    return {
        encode(1.2249401 * r - 0.2249404 * g),
        encode(-0.0420569 * r + 1.0420571 * g),
        encode(-0.0196376 * r - 0.0786361 * g + 1.0982735 * b),
        alpha,
    };
}
