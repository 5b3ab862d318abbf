#include "app/startup/frame_memory.h"

#include <cairo-xlib.h>
#include <gdk/x11/gdkx.h>

#include <malloc.h>

#include <algorithm>

namespace startup {

namespace {

// The largest block the allocator takes from its heap rather than mapping.
constexpr int k_largest_heap_block = 32 << 20;

}  // namespace

void keep_frame_memory(const renderer_choice& choice) {
    if (choice.renderer != "cairo") return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    // Never released: the pool is to last as long as the display.
    static cairo_surface_t* kept = nullptr;
    if (kept) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const int screen = DefaultScreen(x);
    // Each frame also allocates images the size of the window (a page's
    // frame read into one, the parts drawn outside the server) and frees
    // them at its end. Above the allocator's thresholds they are mapped
    // anew each time, or freed at the top of the heap and handed back, so
    // that every frame faults their pages in again: keep up to a screen's
    // image in the heap, and a few of them free there.
    const int screen_bytes =
        std::max(1, DisplayWidth(x, screen)) * std::max(1, DisplayHeight(x, screen)) * 4;
    mallopt(M_MMAP_THRESHOLD, std::min(screen_bytes, k_largest_heap_block));
    mallopt(M_TRIM_THRESHOLD, 4 * screen_bytes);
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
