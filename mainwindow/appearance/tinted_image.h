// Images recoloured for the interface: a copy whose drawn area is filled with
// one colour (the image's alpha kept), optionally redrawn at a point size.
#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/color.h"
#include "platform/layer/geometry.h"
#include "platform/layer/image.h"

// The image tinted with the colour; the image itself when it has no area.
// With `size` the copy is that many points, drawn at two pixels a point.
std::shared_ptr<const platform::image> tinted_image(
    const std::shared_ptr<const platform::image>& image, const platform::color& color,
    std::optional<platform::size> size = std::nullopt);
