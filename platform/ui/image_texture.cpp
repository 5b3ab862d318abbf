/*
 * Copies a Cairo image's pixels into an immutable GDK texture, so later drawing on the image does
 * not change the texture.
 */
#include "platform/ui/image_texture.h"

namespace platform {

Glib::RefPtr<Gdk::Texture> texture_from_image(const image& picture) {
    cairo_surface_t* surface = picture.surface();
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    GBytes* bytes = g_bytes_new(cairo_image_surface_get_data(surface),
                                static_cast<gsize>(stride) * static_cast<gsize>(height));
    // Cairo's ARGB32 is a native-endian word, premultiplied.
    const GdkMemoryFormat format = G_BYTE_ORDER == G_LITTLE_ENDIAN
                                       ? GDK_MEMORY_B8G8R8A8_PREMULTIPLIED
                                       : GDK_MEMORY_A8R8G8B8_PREMULTIPLIED;
    GdkTexture* texture = gdk_memory_texture_new(cairo_image_surface_get_width(surface), height,
                                                 format, bytes, static_cast<gsize>(stride));
    g_bytes_unref(bytes);
    return Glib::wrap(texture);
}

}  // namespace platform
