/*
 * Runs the frame cycle by hand over a Cairo image surface. A scheduled frame is merely counted;
 * render_frame() later prepares it, paints the returned areas and finishes it. The surface belongs
 * to the host and is replaced on a resize, so a pointer obtained from surface() does not survive
 * one.
 */
#include "platform/layer/offscreen_host.h"

#include <cmath>

#include "platform/layer/renderer.h"

namespace platform {

std::shared_ptr<offscreen_host> offscreen_host::create(platform::size view_size, double scale) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<offscreen_host>(new offscreen_host(view_size, scale));
}

offscreen_host::offscreen_host(platform::size view_size, double scale)
    : size_(view_size), scale_(scale) {
    make_surface();
}

offscreen_host::~offscreen_host() {
    if (surface_) cairo_surface_destroy(surface_);
}

// Rounds partial pixels up, so 100.5 points at scale 1.5 (150.75) give 151 pixels. An empty view
// still gets a 1 by 1 surface.
void offscreen_host::make_surface() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                          std::max(1, int(std::ceil(size_.width * scale_))),
                                          std::max(1, int(std::ceil(size_.height * scale_))));
}

std::optional<double> offscreen_host::window_scale() const {
    if (!in_window_) return std::nullopt;
    return scale_;
}

platform::appearance offscreen_host::appearance() const {
    return appearance_.value_or(current_appearance());
}

bool offscreen_host::pop_up_menu(const menu& m, point at, std::function<void()> closed) {
    // The previous menu's callback runs before the new menu is stored.
    close_menu();
    shown_menu_ = std::make_unique<menu>(m);
    menu_point_ = at;
    menu_closed_ = std::move(closed);
    return true;
}

void offscreen_host::close_menu() {
    if (!shown_menu_) return;
    shown_menu_.reset();
    // The menu is already gone and the callback held locally, so the callback may show another
    // menu or call close_menu() again.
    if (auto closed = std::move(menu_closed_)) closed();
}

void offscreen_host::set_draws(bool draws) {
    // Set before the animations end, so after_next_frame() called from a completion goes to the
    // main queue.
    draws_ = draws;
    if (!draws) end_all_animations();
}

void offscreen_host::resize(platform::size view_size) {
    // The size comes first, as the surface and view_size() depend on it. The new surface starts
    // out clear, hence the full repaint at the end.
    size_ = view_size;
    make_surface();
    resize_root(view_size);
    mark_all_dirty();
}

bool offscreen_host::render_frame() {
    if (!frame_pending()) return false;
    auto areas = prepare_frame();
    if (root() && !areas.empty()) {
        cairo_t* cr = cairo_create(surface_);
        renderer::paint(cr, *root(), areas, scale_);
        cairo_destroy(cr);
        ++frames_painted_;
    }
    // Needed even when nothing was painted: otherwise the frame would stay pending and block later
    // requests.
    frame_done();
    return !areas.empty();
}

std::uint32_t offscreen_host::pixel(int x, int y) const {
    // Finishes outstanding Cairo drawing before memory is read directly. Points outside the
    // surface read as 0.
    cairo_surface_flush(surface_);
    if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) ||
        y >= cairo_image_surface_get_height(surface_)) {
        return 0;
    }
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    return *reinterpret_cast<const std::uint32_t*>(
        data + y * cairo_image_surface_get_stride(surface_) + x * 4);
}

void offscreen_host::set_pixel(int x, int y, std::uint32_t argb) {
    cairo_surface_flush(surface_);
    if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) ||
        y >= cairo_image_surface_get_height(surface_)) {
        return;
    }
    unsigned char* data = cairo_image_surface_get_data(surface_);
    *reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface_) + x * 4) =
        argb;
    // Tells Cairo that the pixels changed behind its back.
    cairo_surface_mark_dirty(surface_);
}

}  // namespace platform
