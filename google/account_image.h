// Account pictures: what a picture served from the network must be before
// it is stored, and the PNG form a picture the user chose is stored in.
// Decoding never runs past the limits, so a hostile image (a huge canvas in
// a few bytes) costs nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/entity/model.h"

struct VKOImageLimits {
    std::size_t max_bytes = 8 * 1024 * 1024;
    int max_side = 4096;
};

class VKOAccountImage {
  public:
    // Whether the bytes decode as an image within the limits.
    static bool is_acceptable(const platform::entity::blob& data, VKOImageLimits limits = {});
    // The image as PNG; none when it does not decode or is beyond the limits.
    static std::optional<platform::entity::blob> png_data(const platform::entity::blob& data,
                                                          VKOImageLimits limits = {});

    VKOAccountImage() = delete;
};
