#include "preferences/model/account_picture.h"

#include <cairo.h>

#include <algorithm>

#include "platform/image/image_decoder.h"

std::shared_ptr<const platform::image> VKOAccountPicture::square(const platform::image& picture) {
    const int width = picture.pixel_width();
    const int height = picture.pixel_height();
    if (width <= 0 || height <= 0) return nullptr;
    const int edge = std::min(width, height);
    // Only the square is sampled: its edges never take in the cut-off parts.
    cairo_surface_t* cut = cairo_surface_create_for_rectangle(picture.surface(), (width - edge) / 2,
                                                              (height - edge) / 2, edge, edge);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(out);
    const double scale = static_cast<double>(side) / edge;
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, cut, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, edge, edge);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(cut);
    cairo_surface_flush(out);
    return platform::image::adopt(out);
}

std::optional<std::vector<std::uint8_t>> VKOAccountPicture::png_from_file_bytes(
    std::string_view bytes) {
    auto decoded = platform::decode_image(bytes);
    if (!decoded) return std::nullopt;
    auto squared = square(*decoded);
    if (!squared) return std::nullopt;
    return platform::encode_png(*squared);
}
