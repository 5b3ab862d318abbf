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

// The file's content type, guessed from its name and first bytes; none when
// the file cannot be read. Any thread: it reads the file.
std::optional<std::string> content_type_of(const std::filesystem::path& path) {
    unref_on_exit<GFile> file{g_file_new_for_path(path.c_str())};
    unref_on_exit<GFileInfo> info{g_file_query_info(file.value,
                                                    G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                    G_FILE_QUERY_INFO_NONE, nullptr, nullptr)};
    const char* type = info.value ? g_file_info_get_content_type(info.value) : nullptr;
    if (!type) return std::nullopt;
    return std::string(type);
}

// The icon theme's file for a content type, at about the size asked for.
// Main thread when there is a display: its theme is the display's.
std::optional<std::filesystem::path> content_type_icon_file(const std::optional<std::string>& type,
                                                            int size) {
    unref_on_exit<GIcon> icon{
        g_content_type_get_icon(type ? type->c_str() : "application/octet-stream")};
    if (!icon.value) return std::nullopt;
    // The display's theme when there is a display, else the default theme.
    GdkDisplay* display = gdk_display_get_default();
    GtkIconTheme* theme =
        display ? GTK_ICON_THEME(g_object_ref(gtk_icon_theme_get_for_display(display)))
                : gtk_icon_theme_new();
    unref_on_exit<GtkIconTheme> theme_ref{theme};
    unref_on_exit<GtkIconPaintable> paintable{gtk_icon_theme_lookup_by_gicon(
        theme, icon.value, size, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0))};
    if (!paintable.value) return std::nullopt;
    unref_on_exit<GFile> icon_file{gtk_icon_paintable_get_file(paintable.value)};
    char* path = icon_file.value ? g_file_get_path(icon_file.value) : nullptr;
    if (!path) return std::nullopt;
    std::filesystem::path out(path);
    g_free(path);
    return out;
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

// The icon's file drawn and fitted; any thread.
std::shared_ptr<const platform::image> icon_picture(
    const std::optional<std::filesystem::path>& file, int width, int height) {
    auto icon = file ? platform::image::from_file(file->string()) : nullptr;
    return icon ? image_fitting(*icon, width, height) : nullptr;
}

}  // namespace

std::shared_ptr<const platform::image> make_file_thumbnail(const std::filesystem::path& path, bool,
                                                           int width, int height) {
    auto picture = file_picture(path, width, height);
    if (picture) return picture;
    return icon_picture(content_type_icon_file(content_type_of(path), std::max(width, height)),
                        width, height);
}

void load_file_thumbnail(const std::filesystem::path& path, bool,
                         std::function<void(std::shared_ptr<const platform::image>)> completion,
                         int width, int height) {
    using picture_ptr = std::shared_ptr<const platform::image>;
    auto done = std::make_shared<std::function<void(picture_ptr)>>(std::move(completion));
    // Only the theme's look-up runs on the main thread: sniffing the file's
    // type reads it, and the icon's file is read and drawn like a picture,
    // each a turn of the window's loop that a large or busy disk would hold.
    platform::global_queue().async([path, done, width, height] {
        auto picture = file_picture(path, width, height);
        if (picture) {
            platform::main_queue().async([done, picture] { (*done)(picture); });
            return;
        }
        auto type = content_type_of(path);
        platform::main_queue().async([done, type, width, height] {
            auto file = content_type_icon_file(type, std::max(width, height));
            platform::global_queue().async([done, file, width, height] {
                auto icon = icon_picture(file, width, height);
                platform::main_queue().async([done, icon] { (*done)(icon); });
            });
        });
    });
}
