/*
 * Produces pictures from files or a solid colour, with every route ending in adopt, which
 * validates the surface and takes it over. named resolves a plain name to a file in the resource
 * folder and shares decoded copies through a table of weak pointers, while from_file decodes anew
 * on each call. The image object then owns its surface until the last shared pointer goes.
 */
#include "platform/layer/image.h"

#include <librsvg/rsvg.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "platform/foundation/bundle.h"

namespace platform {

namespace {
std::optional<std::filesystem::path>& folder_override() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// Only one plain component of our own naming: no separators, no parent step.
bool plain_name(std::string_view name) {
    // Separators and dot names could lead out of the resource folder, and a NUL would cut the path
    // short once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::shared_ptr<const image> load_svg(const std::filesystem::path& path) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
    if (!handle) {
        if (error) g_error_free(error);
        return nullptr;
    }
    double w = 0.0, h = 0.0;
    std::shared_ptr<const image> result;
    // An icon without an absolute size cannot be placed in points.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0.0 && h > 0.0 &&
        w < 4096.0 && h < 4096.0) {
        // Two pixels per point: a 16-point icon becomes 32 pixels wide, and adopt divides back to
        // 16. Rounding up can enlarge the point size slightly: 16.3 points need 33 pixels, which
        // count as 16.5 points. The limit above keeps each side within 8192 pixels.
        constexpr double scale = 2.0;
        auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(std::ceil(w * scale)),
                                                   int(std::ceil(h * scale)));
        cairo_t* cr = cairo_create(surface);
        // The context is unscaled, so the viewport is given in pixels and librsvg does the
        // enlarging.
        RsvgRectangle viewport{0.0, 0.0, w * scale, h * scale};
        bool ok = rsvg_handle_render_document(handle, cr, &viewport, nullptr);
        cairo_destroy(cr);
        if (ok) {
            // adopt owns the surface from here even if it returns null, so only the other branch
            // destroys it.
            result = image::adopt(surface, scale);
        } else {
            cairo_surface_destroy(surface);
        }
    }
    g_object_unref(handle);
    return result;
}
// The program's own pictures are the same pixels on every call: the rows of a
// list that all show one picture share one decoded copy while any of them
// holds it, instead of a copy each. The table holds no picture itself, and
// its keys are files of the resource folder.
std::shared_ptr<const image> decode_shared(const std::filesystem::path& path) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::weak_ptr<const image>> decoded;
    {
        std::lock_guard hold(lock);
        // A miss leaves an empty slot behind, which counts as expired and goes in the next sweep.
        if (auto held = decoded[path].lock()) return held;
    }
    // Decoding runs without the lock, so a slow file does not hold up lookups of other pictures.
    auto made = image::from_file(path);
    if (!made) return nullptr;
    std::lock_guard hold(lock);
    // The sweep has to come before the slot is taken, because it may erase this very path's entry
    // and would leave the reference dangling.
    std::erase_if(decoded, [](const auto& entry) { return entry.second.expired(); });
    // Another thread may have decoded the same file meanwhile: one copy stays.
    auto& slot = decoded[path];
    if (auto held = slot.lock()) return held;
    slot = made;
    return made;
}
}  // namespace

// points_ is computed from the pixel counts, which works because they are declared, and so
// initialised, before it. adopt has already ruled out a zero scale.
image::image(cairo_surface_t* surface, double scale)
    : surface_(surface),
      pixel_width_(cairo_image_surface_get_width(surface)),
      pixel_height_(cairo_image_surface_get_height(surface)),
      points_{pixel_width_ / scale, pixel_height_ / scale} {}

image::~image() {
    cairo_surface_destroy(surface_);
}

// Consumes the surface in every case: on failure it is destroyed here, so a caller must not use or
// free it afterwards.
std::shared_ptr<const image> image::adopt(cairo_surface_t* surface, double scale) {
    if (!surface) return nullptr;
    // Writing the scale test as a negated comparison rejects NaN along with zero and negative
    // values.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 ||
        cairo_image_surface_get_width(surface) <= 0 ||
        cairo_image_surface_get_height(surface) <= 0 || !(scale > 0.0)) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // pixel() reads the memory directly, so pending drawing has to reach it first.
    cairo_surface_flush(surface);
    return std::shared_ptr<const image>(new image(surface, scale));
}

// The extension picks the decoder and is compared case-sensitively: "a.PNG" yields null.
std::shared_ptr<const image> image::from_file(const std::filesystem::path& path) {
    if (path.extension() == ".svg") return load_svg(path);
    if (path.extension() != ".png") return nullptr;
    // For an unreadable file cairo returns a surface in an error state rather than null. It skips
    // the conversion, and adopt destroys it.
    auto* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        // RGB24 and other formats become ARGB32 so every image has one layout.
        auto* argb =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                       cairo_image_surface_get_height(surface));
        cairo_t* cr = cairo_create(argb);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        surface = argb;
    }
    double scale = path.stem().string().ends_with("@2x") ? 2.0 : 1.0;
    return adopt(surface, scale);
}

std::optional<std::filesystem::path> image::named_file(std::string_view name) {
    if (!plain_name(name)) return std::nullopt;
    auto folder = resource_folder();
    std::string base(name);
    for (const auto& candidate : {base + ".svg", base + "@2x.png", base + ".png"}) {
        auto path = folder / candidate;
        // The error_code overload makes a failed lookup count as absent instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

std::shared_ptr<const image> image::named(std::string_view name) {
    auto path = named_file(name);
    return path ? decode_shared(*path) : nullptr;
}

std::shared_ptr<const image> image::filled(struct size points, double scale, std::uint32_t argb) {
    // At least one pixel is made, since adopt refuses empty surfaces: a zero width at scale 2
    // becomes 0.5 points.
    int w = std::max(1, int(std::ceil(points.width * scale)));
    int h = std::max(1, int(std::ceil(points.height * scale)));
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    double a = ((argb >> 24) & 0xff) / 255.0;
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The argument is not premultiplied; cairo does that while painting, so 0x80ff0000 reads back
    // from pixel() as 0x80800000.
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                          (argb & 0xff) / 255.0, a);
    cairo_paint(cr);
    cairo_destroy(cr);
    return adopt(surface, scale);
}

std::uint32_t image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixel_width_ || y >= pixel_height_) return 0;
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    // The stride is in bytes and may exceed four times the width, so rows must be stepped by it.
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

void image::set_resource_folder(std::filesystem::path folder) {
    folder_override() = std::move(folder);
}

std::filesystem::path image::resource_folder() {
    // An override counts once set, even if the path given was empty.
    if (folder_override()) return *folder_override();
    return bundle_resource_folder() / "images";
}

}  // namespace platform
