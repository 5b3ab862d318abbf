/*
 * Derives new bitmaps from existing ones, leaving the source's pixels untouched. Both colour
 * operations fill a fresh surface of the source's pixel size and pass on its scale, so the size in
 * points is kept; tinting is left to Cairo's compositing, while the grey copy is computed pixel by
 * pixel. Where no copy is made, the caller gets the source pointer itself back.
 */
#include "google/image.h"

#include <cmath>

#include "platform/image/image_decoder.h"

namespace {

cairo_surface_t* blank_like(const VKOImage& image) {
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.pixel_width(),
                                      image.pixel_height());
}

double scale_of(const VKOImage& image) {
    // Pixels per point: 64 pixels across 32 points give 2. A width of zero falls back to 1,
    // avoiding the division.
    return image.point_size().width > 0 ? image.pixel_width() / image.point_size().width : 1.0;
}

}  // namespace

std::shared_ptr<const VKOImage> tinted_image(const std::shared_ptr<const VKOImage>& image,
                                             const std::optional<platform::color>& color) {
    if (!image || !color || !(image->point_size().width > 0) || !(image->point_size().height > 0))
        return image;
    cairo_surface_t* surface = blank_like(*image);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_surface(cr, image->surface(), 0, 0);
    cairo_paint(cr);
    // ATOP paints the colour only where the copied image has coverage and leaves its alpha as it
    // is; the default OVER would fill the transparent parts too.
    cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
    cairo_set_source_rgba(cr, color->red, color->green, color->blue, color->alpha);
    cairo_paint(cr);
    cairo_destroy(cr);
    return VKOImage::adopt(surface, scale_of(*image));
}

std::shared_ptr<const VKOImage> monochrome_image(const std::shared_ptr<const VKOImage>& image) {
    if (!image) return image;
    cairo_surface_t* surface = blank_like(*image);
    // A surface in an error state has no pixel memory to write to, so the source is returned
    // instead.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return image;
    }
    // Cairo requires a flush before pixels are touched directly, and cairo_surface_mark_dirty
    // after they are changed.
    cairo_surface_flush(surface);
    const unsigned char* src = cairo_image_surface_get_data(image->surface());
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int src_stride = cairo_image_surface_get_stride(image->surface());
    const int dst_stride = cairo_image_surface_get_stride(surface);
    // A monochrome filter: every colour becomes the grey (0.7, 0.7, 0.7)
    // scaled by its Rec. 709 luminance; premultiplied values stay
    // premultiplied because the scale is linear.
    constexpr double grey = 0.7;
    for (int y = 0; y < image->pixel_height(); ++y) {
        auto* in = reinterpret_cast<const std::uint32_t*>(src + std::size_t(y) * src_stride);
        auto* out = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * dst_stride);
        for (int x = 0; x < image->pixel_width(); ++x) {
            std::uint32_t p = in[x];
            double luminance =
                0.2126 * ((p >> 16) & 0xFF) + 0.7152 * ((p >> 8) & 0xFF) + 0.0722 * (p & 0xFF);
            // Opaque red, 0xFFFF0000, has luminance 0.2126 × 255 = 54.2; times 0.7 and rounded
            // that is 38, so the pixel becomes 0xFF262626.
            auto level = std::uint32_t(std::lround(std::min(255.0, luminance * grey)));
            out[x] = (p & 0xFF000000u) | (level << 16) | (level << 8) | level;
        }
    }
    cairo_surface_mark_dirty(surface);
    return VKOImage::adopt(surface, scale_of(*image));
}

std::optional<std::vector<std::uint8_t>> png_data(const VKOImage& image) {
    return platform::encode_png(image);
}
