// The picture an account gets from the detail dialog: a chosen file's bytes,
// decoded only through the safe image decoder, cut to its centred square and
// scaled to 256 × 256 pixels, so a face is never stretched.
#pragma once

#include <cstdint>
#include <filesystem>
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
    // The bytes of a chosen picture file: only a regular file no larger than
    // the decoder takes is read, so a device, a pipe or a huge file never
    // holds the reader. None (logged) otherwise. It may block on a slow
    // disk: call it off the main thread.
    static std::optional<std::string> read_picture_file(const std::filesystem::path& file);
};
