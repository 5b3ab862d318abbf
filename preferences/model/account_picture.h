// The picture an account gets from the detail dialog: a chosen file's bytes,
// decoded only through the safe image decoder, cut to its centred square and
// scaled to 256 × 256 pixels, so a face is never stretched. A photo far
// larger than that is read scaled down as it is decoded; a file that cannot
// be taken says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/image/image_decoder.h"
#include "platform/layer/image.h"

// Why a chosen file did not become the picture. A picture may be too large
// three ways, each told as it is: the file's size, its area, or one side.
enum class account_picture_refusal {
    file_too_large,
    too_many_pixels,
    side_too_long,
    not_a_picture,
    unreadable,
    gone
};

class VKOAccountPicture {
  public:
    static constexpr int side = 256;

    // The bounds of a chosen file: a camera's photo (a JPEG) is read at an
    // eighth, a quarter or a half of its size, so it may declare far more
    // pixels than a picture read whole; other formats are read whole, within
    // the decoder's usual area.
    static platform::image_limits limits();

    // The centred square of the picture, scaled to side × side.
    static std::shared_ptr<const platform::image> square(const platform::image& picture);
    // The square as PNG, or why the bytes give none.
    static std::variant<std::vector<std::uint8_t>, account_picture_refusal> png_from_file_bytes(
        std::string_view bytes);
    // The bytes of a chosen picture file: only a regular file within the
    // limits is read, so a device, a pipe or a huge file never holds the
    // reader. Otherwise why not (logged). It may block on a slow disk: call
    // it off the main thread.
    static std::variant<std::string, account_picture_refusal> read_picture_file(
        const std::filesystem::path& file);
    // Both, for a chosen file.
    static std::variant<std::vector<std::uint8_t>, account_picture_refusal> png_from_file(
        const std::filesystem::path& file);
    // The sentence the dialog shows for a refused file.
    static std::string refusal_text(account_picture_refusal why, const std::string& file_name);
};
