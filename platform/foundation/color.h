// A colour as the program hands it around: red, green, blue and alpha in the
// sRGB model, each from 0 to 1.
#pragma once

namespace platform {

struct color {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;

    bool operator==(const color&) const = default;
};

}  // namespace platform
