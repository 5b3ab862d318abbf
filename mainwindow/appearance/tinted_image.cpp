/*
 * Draws an image onto a new cairo surface at the asked size, then lays one colour over the pixels
 * it covered.
 */
#include "mainwindow/appearance/tinted_image.h"

#include <cairo.h>

#include <cmath>

std::shared_ptr<const platform::image> tinted_image(
    const std::shared_ptr<const platform::image>& image, const platform::color& color,
    std::optional<platform::size> size) {
    if (!image || image->pixel_width() <= 0 || image->pixel_height() <= 0) return image;
    const platform::size points = size.value_or(image->point_size());
    const double scale = size ? 2.0 : image->pixel_width() / image->point_size().width;
    const int width = static_cast<int>(std::ceil(points.width * scale));
    const int height = static_cast<int>(std::ceil(points.height * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // The factors come from the rounded sizes, so the drawing reaches the edges: 10.3 points at
    // scale 2 give 21 pixels, and a 42-pixel image is drawn at 0.5.
    cairo_scale(cr, static_cast<double>(width) / image->pixel_width(),
                static_cast<double>(height) / image->pixel_height());
    cairo_set_source_surface(cr, image->surface(), 0, 0);
    cairo_paint(cr);
    cairo_identity_matrix(cr);
    // ATOP keeps the alpha already drawn: clear pixels stay clear, and a half-transparent colour
    // lets half of the original show.
    cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    cairo_paint(cr);
    cairo_destroy(cr);
    return platform::image::adopt(surface, scale);
}
