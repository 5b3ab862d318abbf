#include "app/startup/frame_memory.h"

#include <cairo-xlib.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>

namespace startup {

void keep_frame_memory(const renderer_choice& choice) {
    if (choice.renderer != "cairo") return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    // Never released: the pool is to last as long as the display.
    static cairo_surface_t* kept = nullptr;
    if (kept) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const int screen = DefaultScreen(x);
    cairo_surface_t* root =
        cairo_xlib_surface_create(x, RootWindow(x, screen), DefaultVisual(x, screen), 1, 1);
    // Cairo sizes a new pool at several times the image that asked for it;
    // half a screen makes one that holds the frames of a window as large as
    // the screen beside the kept image. Its pages are never drawn, so they
    // take no memory; those the frames draw are made once.
    kept = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32,
                                              std::max(1, DisplayWidth(x, screen)),
                                              std::max(1, DisplayHeight(x, screen) / 2));
    cairo_surface_destroy(root);
}

}  // namespace startup
