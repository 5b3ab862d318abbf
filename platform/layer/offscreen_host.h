// A host without a display: the tree paints into an ARGB32 image surface of
// size × scale pixels that keeps its pixels between frames, so a frame
// repaints only its dirty region. Time and frames move only by hand.
// Tests and benchmarks use it; it also renders the same pixels the GTK host
// shows.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/layer/layer_host.h"

namespace platform {

class offscreen_host final : public layer_host {
  public:
    static std::shared_ptr<offscreen_host> create(platform::size view_size, double scale);
    ~offscreen_host() override;

    double scale_factor() const override { return scale_; }
    std::optional<double> window_scale() const override;
    bool draws() const override { return draws_; }
    double now() const override { return now_; }
    platform::appearance appearance() const override;
    platform::size view_size() const override { return size_; }
    bool pop_up_menu(const menu& m, point at, std::function<void()> closed) override;

    // A host that stops drawing ends its running animations.
    void set_draws(bool draws);
    // Without a window: window_scale() answers none.
    void set_in_window(bool in_window) { in_window_ = in_window; }
    void set_appearance(platform::appearance a) { appearance_ = a; }
    // Resizes the view and the backing (a live resize of the root frame).
    void resize(platform::size view_size);
    // Moves the frame clock.
    void advance(double seconds) { now_ += seconds; }
    // Runs one frame when one is pending: layout, animations, paint.
    // Returns whether it painted.
    bool render_frame();
    // How many frames were scheduled since creation.
    int frames_scheduled() const { return frames_scheduled_; }
    int frames_painted() const { return frames_painted_; }

    cairo_surface_t* surface() const { return surface_; }
    // Premultiplied ARGB of a device pixel.
    std::uint32_t pixel(int x, int y) const;
    void set_pixel(int x, int y, std::uint32_t argb);

    // The last menu shown and its close callback.
    const menu* shown_menu() const { return shown_menu_.get(); }
    point shown_menu_point() const { return menu_point_; }
    void close_menu();

  protected:
    void schedule_frame() override { ++frames_scheduled_; }

  private:
    offscreen_host(platform::size view_size, double scale);
    void make_surface();

    platform::size size_;
    double scale_;
    double now_ = 0.0;
    bool draws_ = true;
    bool in_window_ = true;
    std::optional<platform::appearance> appearance_;
    cairo_surface_t* surface_ = nullptr;
    int frames_scheduled_ = 0;
    int frames_painted_ = 0;
    std::unique_ptr<menu> shown_menu_;
    point menu_point_;
    std::function<void()> menu_closed_;
};

}  // namespace platform
