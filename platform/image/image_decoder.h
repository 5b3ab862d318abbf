// The one way bytes from outside (a download, a message, a file another
// program wrote) become an image. The format is read from the bytes, never
// from a name or a content type, and only plain raster formats are decoded:
// vector formats (SVG) never reach their renderer. The size a header
// declares is checked before any pixel is decoded, so a few bytes that
// declare a huge canvas cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/layer/image.h"

namespace platform {

enum class image_format { png, jpeg, gif, bmp };

struct image_limits {
    std::size_t max_bytes = 32ull << 20;
    int max_side = 4096;
    std::int64_t max_pixels = 16'000'000;
    // A JPEG read scaled down (decode_image's min_side) needs memory for the
    // size it is read at, which the limits above bound; the size it declares
    // is bounded by these instead, which keeps a few bytes that declare a
    // huge canvas from costing seconds of decoding.
    int max_scaled_side = 4096;
    std::int64_t max_scaled_pixels = 16'000'000;

    bool allows(std::int64_t width, std::int64_t height) const {
        return width > 0 && height > 0 && width <= max_side && height <= max_side &&
               width * height <= max_pixels;
    }
    bool allows_scaled_source(std::int64_t width, std::int64_t height) const {
        return width > 0 && height > 0 && width <= max_scaled_side && height <= max_scaled_side &&
               width * height <= max_scaled_pixels;
    }
};

// What a header declares, read without decoding.
struct image_probe {
    image_format format;
    int width;
    int height;
};

// The raster format of the bytes and the size its header declares; none for
// any other format, a header cut short, or a size of zero.
std::optional<image_probe> probe_image(std::span<const std::uint8_t> bytes);
std::optional<image_probe> probe_image(std::string_view bytes);

// The decoded picture (the first frame of an animation) as premultiplied
// ARGB32 with `scale` pixels per point; none when the bytes are not a
// supported raster image, are cut short or corrupt, or exceed the limits.
// With `min_side` above 0 the caller needs no more than that many pixels on
// the shorter side: a JPEG larger than that is decoded at the smallest of
// 1/8, 1/4 or 1/2 of its size that still gives them, which skips most of its
// decoding work; its declared size is then held to the limits' scaled-source
// bounds and the size it is read at to the others. Other formats come whole.
std::shared_ptr<const image> decode_image(std::span<const std::uint8_t> bytes, double scale = 1.0,
                                          const image_limits& limits = {}, int min_side = 0);
std::shared_ptr<const image> decode_image(std::string_view bytes, double scale = 1.0,
                                          const image_limits& limits = {}, int min_side = 0);

// The image as PNG bytes (pixels unchanged); none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png(const image& picture);

}  // namespace platform
