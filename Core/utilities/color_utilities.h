// Conversions between colours and the texts Gmail labels and the HTML editor
// use for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/color.h"

// A colour from hue, saturation and brightness (each 0...1) and alpha.
platform::color color_from_hsb(double hue, double saturation, double brightness, double alpha);

// A colour given in the Display P3 space, converted to sRGB and clipped to its
// gamut.
platform::color color_from_display_p3(double red, double green, double blue, double alpha);

// A colour from "#rrggbb", "0xrrggbb", "rrggbb" or the three-digit short forms,
// with `alpha` clamped to 0...1. Only the last six hexadecimal digits count.
// Nothing when the text is not a hexadecimal number.
std::optional<platform::color> color_from_hex_string(std::string_view text, double alpha);

// The colour as CSS: "rgba(255,0,0,1.00)".
std::string css_rgba_string(const platform::color& c);

// A colour from "r,g,b" or "r,g,b,a" (r, g and b from 0 to 255, a from 0 to 1,
// no "rgba(" wrapper). Nothing for any other number of values.
std::optional<platform::color> color_from_rgba_components(std::string_view text);
