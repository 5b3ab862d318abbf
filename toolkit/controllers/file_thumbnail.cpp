#include "toolkit/controllers/file_thumbnail.h"

#include <gio/gio.h>
#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/image/image_decoder.h"

namespace {

// A glib-owned object or string, released at the end of the scope.
template <class T>
struct unref_on_exit {
    T* value;
    ~unref_on_exit() {
        if (value) g_object_unref(value);
    }
};

// The file's bytes when it is a regular file within the decoder's limit.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > platform::image_limits{}.max_bytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<const platform::image> decoded(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    return bytes ? platform::decode_image(*bytes) : nullptr;
}

// The cached thumbnail the desktop made for the file, when it is still valid.
std::shared_ptr<const platform::image> cached_thumbnail(GFile* file) {
    unref_on_exit<GFileInfo> info{g_file_query_info(
        file, G_FILE_ATTRIBUTE_THUMBNAIL_PATH "," G_FILE_ATTRIBUTE_THUMBNAIL_IS_VALID,
        G_FILE_QUERY_INFO_NONE, nullptr, nullptr)};
    if (!info.value) return nullptr;
    const char* thumbnail =
        g_file_info_get_attribute_byte_string(info.value, G_FILE_ATTRIBUTE_THUMBNAIL_PATH);
    if (!thumbnail || !*thumbnail) return nullptr;
    if (g_file_info_has_attribute(info.value, G_FILE_ATTRIBUTE_THUMBNAIL_IS_VALID) &&
        !g_file_info_get_attribute_boolean(info.value, G_FILE_ATTRIBUTE_THUMBNAIL_IS_VALID))
        return nullptr;
    return decoded(thumbnail);
}

// The icon theme's file for the file's content type (guessed from its name
// and first bytes), at about the size asked for.
std::shared_ptr<const platform::image> content_type_icon(GFile* file, int size) {
    unref_on_exit<GFileInfo> info{g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                    G_FILE_QUERY_INFO_NONE, nullptr, nullptr)};
    const char* type = info.value ? g_file_info_get_content_type(info.value) : nullptr;
    unref_on_exit<GIcon> icon{g_content_type_get_icon(type ? type : "application/octet-stream")};
    if (!icon.value) return nullptr;
    // The display's theme when there is a display, else the default theme.
    GdkDisplay* display = gdk_display_get_default();
    GtkIconTheme* theme =
        display ? GTK_ICON_THEME(g_object_ref(gtk_icon_theme_get_for_display(display)))
                : gtk_icon_theme_new();
    unref_on_exit<GtkIconTheme> theme_ref{theme};
    unref_on_exit<GtkIconPaintable> paintable{gtk_icon_theme_lookup_by_gicon(
        theme, icon.value, size, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0))};
    if (!paintable.value) return nullptr;
    unref_on_exit<GFile> icon_file{gtk_icon_paintable_get_file(paintable.value)};
    char* path = icon_file.value ? g_file_get_path(icon_file.value) : nullptr;
    if (!path) return nullptr;
    auto picture = platform::image::from_file(path);
    g_free(path);
    return picture;
}

}  // namespace

std::shared_ptr<const platform::image> image_fitting(const platform::image& picture, int width,
                                                     int height) {
    const auto points = picture.point_size();
    if (width <= 0 || height <= 0 || points.width <= 0 || points.height <= 0) return nullptr;
    const double factor = std::min({1.0, width / points.width, height / points.height});
    const double pixels_per_point = picture.pixel_width() / points.width;
    const int w =
        std::max(1, static_cast<int>(std::floor(points.width * factor * pixels_per_point)));
    const int h =
        std::max(1, static_cast<int>(std::floor(points.height * factor * pixels_per_point)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, static_cast<double>(w) / picture.pixel_width(),
                static_cast<double>(h) / picture.pixel_height());
    cairo_set_source_surface(cr, picture.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    return platform::image::adopt(surface, pixels_per_point);
}

namespace {

// The thumbnail or the picture itself, fitted; any thread.
std::shared_ptr<const platform::image> file_picture(const std::filesystem::path& path, int width,
                                                    int height) {
    unref_on_exit<GFile> file{g_file_new_for_path(path.c_str())};
    auto picture = cached_thumbnail(file.value);
    if (!picture) picture = decoded(path);
    return picture ? image_fitting(*picture, width, height) : nullptr;
}

// The content type's icon, fitted; main thread (the display's icon theme).
std::shared_ptr<const platform::image> file_icon(const std::filesystem::path& path, int width,
                                                 int height) {
    unref_on_exit<GFile> file{g_file_new_for_path(path.c_str())};
    auto icon = content_type_icon(file.value, std::max(width, height));
    return icon ? image_fitting(*icon, width, height) : nullptr;
}

}  // namespace

std::shared_ptr<const platform::image> make_file_thumbnail(const std::filesystem::path& path, bool,
                                                           int width, int height) {
    auto picture = file_picture(path, width, height);
    return picture ? picture : file_icon(path, width, height);
}

void load_file_thumbnail(const std::filesystem::path& path, bool,
                         std::function<void(std::shared_ptr<const platform::image>)> completion,
                         int width, int height) {
    platform::global_queue().async(
        [path, completion = std::move(completion), width, height]() mutable {
            auto picture = file_picture(path, width, height);
            platform::main_queue().async([path, completion = std::move(completion),
                                          picture = std::move(picture), width, height] {
                auto shown = picture ? picture : file_icon(path, width, height);
                if (completion) completion(shown);
            });
        });
}
