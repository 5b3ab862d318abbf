// The picture an account gets from the detail dialog: a chosen file's bytes,
// decoded only through the safe image decoder, cut to its centred square and
// scaled to 256 × 256 pixels, so a face is never stretched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/layer/image.h"

class VKOAccountPicture {
  public:
    static constexpr int side = 256;

    // The centred square of the picture, scaled to side × side.
    static std::shared_ptr<const platform::image> square(const platform::image& picture);
    // The square as PNG; none when the bytes are no picture the decoder takes.
    static std::optional<std::vector<std::uint8_t>> png_from_file_bytes(std::string_view bytes);
};
