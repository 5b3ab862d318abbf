// The host of a layer tree: what the tree is shown in (an offscreen image or
// a GTK widget). It owns the root layer and the engine's per-frame state:
// the dirty region, the coalesced frame request and the running animations.
//
// Frame cycle, driven by the concrete host: prepare_frame() lays out, advances
// the animations to now() and returns the dirty region (root coordinates);
// the host paints that region (renderer.h) and calls frame_done(). Any mark
// made while no frame is pending calls schedule_frame() once.
//
// A host that does not draw (a hidden window, no window) ends animations at
// once instead of running them, so no completion waits for a frame that will
// never come.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/layer/appearance.h"
#include "platform/layer/geometry.h"
#include "platform/layer/layer.h"
#include "platform/layer/menu.h"

namespace platform {

class layer_host : public std::enable_shared_from_this<layer_host> {
  public:
    virtual ~layer_host();

    // Makes `root` the tree's root (leaving any superlayer it had).
    void set_root(const layer_ptr& root);
    const layer_ptr& root() const { return root_; }

    // Facts of the platform view.
    virtual double scale_factor() const = 0;
    // The window's scale, none while the view is in no window.
    virtual std::optional<double> window_scale() const { return scale_factor(); }
    virtual bool draws() const = 0;
    // The frame clock, in seconds.
    virtual double now() const = 0;
    virtual platform::appearance appearance() const { return current_appearance(); }
    virtual platform::size view_size() const = 0;
    bool in_live_resize() const { return live_resize_; }
    // Shows a menu with its top-left corner at a host point; `closed` runs
    // when it goes away (chosen or dismissed). False when nothing was shown.
    virtual bool pop_up_menu(const menu& m, point at, std::function<void()> closed) = 0;

    // Marks an area (root coordinates) for repainting.
    void mark_dirty(const rect& area);
    void mark_all_dirty();
    bool frame_pending() const { return frame_pending_; }
    bool animating() const { return !animating_.empty(); }
    // Lays out, advances animations and returns the area to repaint.
    std::vector<rect> prepare_frame();
    void frame_done();
    // Ends every running animation now (completions run); for a host that
    // stopped drawing.
    void end_all_animations();
    // Runs `work` once the next frame has been painted, so that layers placed
    // now are on screen and can animate from there. A host that does not
    // draw runs it on the next turn of the main loop instead.
    void after_next_frame(std::function<void()> work);

  protected:
    // Asks the platform for one frame; called once per pending frame.
    virtual void schedule_frame() = 0;
    // Animations began running while none ran (a GTK host starts its tick).
    virtual void animations_started() {}
    // Sets the root frame to the view's size as a live resize: actions are
    // disabled and the tree is laid out at once.
    void resize_root(platform::size s);

  private:
    friend class layer;
    void note_pending_dirty(layer* l);
    void note_animating(layer* l);
    void request_frame();
    void post_after_frame_work();

    layer_ptr root_;
    std::vector<rect> dirty_;
    std::vector<std::weak_ptr<layer>> pending_dirty_layers_;
    std::map<layer*, std::weak_ptr<layer>> animating_;
    std::vector<std::function<void()>> after_frame_;
    std::uint64_t frame_serial_ = 1;
    bool frame_pending_ = false;
    bool live_resize_ = false;
};

}  // namespace platform
