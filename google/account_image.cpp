#include "google/account_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

namespace {

struct gobject_unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

struct size_check {
    int max_side;
    bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto* check = static_cast<size_check*>(data);
    if (width <= 0 || height <= 0 || width > check->max_side || height > check->max_side)
        check->too_large = true;
}

// The decoded image, or none. Stops feeding the decoder as soon as the
// header announces a size beyond the limit.
gobject_ptr<GdkPixbuf> decode(const platform::entity::blob& data, VKOImageLimits limits) {
    if (data.empty() || data.size() > limits.max_bytes) return nullptr;
    gobject_ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    size_check check{limits.max_side};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
    constexpr std::size_t chunk = 64 * 1024;
    bool ok = true;
    for (std::size_t at = 0; ok && at < data.size() && !check.too_large; at += chunk) {
        GError* error = nullptr;
        ok = gdk_pixbuf_loader_write(loader.get(), data.data() + at,
                                     std::min(chunk, data.size() - at), &error);
        if (error) g_error_free(error);
    }
    GError* error = nullptr;
    bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    if (error) g_error_free(error);
    if (!ok || !closed || check.too_large) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf) return nullptr;
    return gobject_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

bool VKOAccountImage::is_acceptable(const platform::entity::blob& data, VKOImageLimits limits) {
    return decode(data, limits) != nullptr;
}

std::optional<platform::entity::blob> VKOAccountImage::png_data(const platform::entity::blob& data,
                                                                VKOImageLimits limits) {
    auto pixbuf = decode(data, limits);
    if (!pixbuf) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    platform::entity::blob png(reinterpret_cast<const std::uint8_t*>(buffer),
                               reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return png;
}
