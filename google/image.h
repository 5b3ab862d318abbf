// The pictures of the client: immutable premultiplied ARGB32 bitmaps with a
// size in points and in pixels, shared freely across threads (a layer shows
// one without copying). Outside bytes become one only through
// platform::decode_image. Plus the small operations every screen uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/color.h"
#include "platform/layer/image.h"

using VKOImage = platform::image;

// A copy painted over in one colour, keeping each pixel's opacity; the image
// itself without a colour or when it has no area.
std::shared_ptr<const VKOImage> tinted_image(const std::shared_ptr<const VKOImage>& image,
                                             const std::optional<platform::color>& color);

// A grey copy: each pixel's luminance times a light grey (0.7), opacity kept,
// the point size of the source.
std::shared_ptr<const VKOImage> monochrome_image(const std::shared_ptr<const VKOImage>& image);

// The PNG form; none when encoding fails.
std::optional<std::vector<std::uint8_t>> png_data(const VKOImage& image);
