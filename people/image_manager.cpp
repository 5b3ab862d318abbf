/*
 * Stretches pictures to a size in points and keeps the results under a text key. Both forms of the
 * look-up end in the same general one: a hit returns at once, a miss takes the given picture or
 * decodes the bytes, stretches if a size is given and stores the result. Removal builds its key
 * with the same function, so it must get the same values as the look-up.
 */
#include "people/image_manager.h"

#include <charconv>
#include <cmath>

#include "platform/image/image_decoder.h"
#include "platform/image/shrink.h"

namespace {

// Pictures drawn here are shown on screens of either density.
constexpr double pixels_per_point = 2.0;

// The shortest text that reads back as the same number, always with a
// fraction ("64.0").
std::string number_text(double number) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // 64 is written as "64" and gets ".0"; 0.5 and 1e+30 already show a fraction or exponent and
    // stay as they are.
    if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::shared_ptr<const VKOImage> stretched_image(const VKOImage& source, VKOImageSize size) {
    if (size.width <= 0 || size.height <= 0) return nullptr;
    const int w = int(std::lround(size.width * pixels_per_point));
    const int h = int(std::lround(size.height * pixels_per_point));
    // A reduction (every avatar from a photo) is an area average either way;
    // ours costs a fraction of pixman's general convolution.
    if (cairo_surface_t* shrunk = platform::shrunk_surface(source.surface(), w, h))
        return VKOImage::adopt(shrunk, pixels_per_point);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    // Each axis has its own factor: 100 by 200 pixels drawn into 256 by 256 points (512 pixels a
    // side) is scaled by 5.12 and 2.56, so proportions are not kept.
    cairo_scale(cr, double(w) / source.pixel_width(), double(h) / source.pixel_height());
    cairo_set_source_surface(cr, source.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // The edges keep their own colour instead of fading into nothing.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_destroy(cr);
    return VKOImage::adopt(surface, pixels_per_point);
}

std::shared_ptr<VKOImageManager> VKOImageManager::shared() {
    static const auto instance = std::make_shared<VKOImageManager>();
    return instance;
}

// Name "a", 256 by 256, false and 1.0 give "a_1.0_false_256_256"; a missing size is written as 0
// and 0.
std::string VKOImageManager::resized_image_key(const std::string& name,
                                               std::optional<VKOImageSize> size, bool flag,
                                               double number) {
    VKOImageSize s = size.value_or(VKOImageSize{});
    return name + "_" + number_text(number) + "_" + (flag ? "true" : "false") + "_" +
           std::to_string(s.width) + "_" + std::to_string(s.height);
}

std::shared_ptr<const VKOImage> VKOImageManager::resized_image(
    const std::string& name, const platform::entity::blob* data,
    std::shared_ptr<const VKOImage> image, std::optional<VKOImageSize> size, bool flag,
    double number) {
    const std::string key = resized_image_key(name, size, flag, number);
    // A hit wins over the picture and bytes passed in, so after a picture changes its old entry
    // must be removed before the new one can show.
    if (auto cached = image_cache.get(key)) return *cached;
    auto source = std::move(image);
    if (!source && data)
        source = platform::decode_image(std::span<const std::uint8_t>(data->data(), data->size()));
    if (!source) return nullptr;
    auto result = size ? stretched_image(*source, *size) : source;
    if (!result) return nullptr;
    image_cache.set(key, result);
    return result;
}

std::shared_ptr<const VKOImage> VKOImageManager::resized_image(const std::string& key,
                                                               const platform::entity::blob& data,
                                                               int width, int height, double scale,
                                                               bool flag) {
    // The scale only becomes part of the key; the drawing uses two pixels a point whatever its
    // value.
    return resized_image(key, &data, nullptr, VKOImageSize{width, height}, flag, scale);
}

void VKOImageManager::remove_resized_image(const std::string& key, int width, int height,
                                           double scale, bool flag) {
    image_cache.remove(resized_image_key(key, VKOImageSize{width, height}, flag, scale));
}
