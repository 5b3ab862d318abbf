// An immutable bitmap shared between layers: premultiplied ARGB32 pixels with
// a size in points and in pixels (a 2x image has twice the pixels per point).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/layer/geometry.h"

namespace platform {

class image {
  public:
    // Takes the surface (an ARGB32 image surface); the point size is its pixel
    // size divided by `scale`. Null when the surface is not a usable image.
    static std::shared_ptr<const image> adopt(cairo_surface_t* surface, double scale = 1.0);
    // PNG (gdk-pixbuf) or SVG (librsvg, rasterised at twice its size). A PNG
    // whose stem ends in "@2x" has two pixels per point. Null when unreadable.
    static std::shared_ptr<const image> from_file(const std::filesystem::path& path);
    // resources/images/<name>.svg, else <name>@2x.png, else <name>.png; null
    // when none exists or the name is not one plain file name. Calls for one
    // name get the same image while any caller still holds it.
    static std::shared_ptr<const image> named(std::string_view name);
    // The file named() decodes for `name`, without decoding it.
    static std::optional<std::filesystem::path> named_file(std::string_view name);
    // A point size filled with one colour, for placeholders and tests.
    static std::shared_ptr<const image> filled(struct size points, double scale,
                                               std::uint32_t argb);

    ~image();
    image(const image&) = delete;
    image& operator=(const image&) = delete;

    struct size point_size() const {
        return points_;
    }
    int pixel_width() const { return pixel_width_; }
    int pixel_height() const { return pixel_height_; }
    // The pixels; never written after creation.
    cairo_surface_t* surface() const { return surface_; }
    // Premultiplied ARGB of one pixel; 0 outside the image.
    std::uint32_t pixel(int x, int y) const;

    static void set_resource_folder(std::filesystem::path folder);
    static std::filesystem::path resource_folder();

  private:
    image(cairo_surface_t* surface, double scale);
    cairo_surface_t* surface_;
    int pixel_width_;
    int pixel_height_;
    struct size points_;
};

}  // namespace platform
