/*
 * Decodes picture bytes under size limits, either to learn whether they decode or to encode the
 * decoded picture again as PNG; both entry points share one helper, so they accept the same input.
 */
#include "google/account_image.h"

#include "platform/image/image_decoder.h"

namespace {

std::shared_ptr<const platform::image> decode(const platform::entity::blob& data,
                                              VKOImageLimits limits) {
    platform::image_limits bounds;
    bounds.max_bytes = limits.max_bytes;
    bounds.max_side = limits.max_side;
    return platform::decode_image(std::span<const std::uint8_t>(data.data(), data.size()), 1.0,
                                  bounds);
}

}  // namespace

bool VKOAccountImage::is_acceptable(const platform::entity::blob& data, VKOImageLimits limits) {
    return decode(data, limits) != nullptr;
}

std::optional<platform::entity::blob> VKOAccountImage::png_data(const platform::entity::blob& data,
                                                                VKOImageLimits limits) {
    auto picture = decode(data, limits);
    if (!picture) return std::nullopt;
    // Encoded from the decoded picture, so the source bytes are not passed on.
    return platform::encode_png(*picture);
}
