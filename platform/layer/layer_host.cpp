/*
 * Gathers repaint requests into a short list of rectangles and turns them into frames. Marks and
 * new animations go through request_frame(), which lets one frame be pending at a time.
 * prepare_frame() uses up the dirty state, and frame_done() allows requests again, runs the
 * waiting work and asks for another frame if anything is left. Layers are held weakly between
 * frames, so a layer may die while it is still listed here.
 */
#include "platform/layer/layer_host.h"

#include <algorithm>

#include "platform/dispatch/queue.h"
#include "platform/layer/transaction.h"

namespace platform {

namespace {
// Beyond this many separate areas a frame repaints their bounding box.
constexpr std::size_t max_dirty_areas = 16;

// Shared edges count: x ranges 0..10 and 10..20 touch and are merged.
bool touches(const rect& a, const rect& b) {
    return a.min_x() <= b.max_x() && b.min_x() <= a.max_x() && a.min_y() <= b.max_y() &&
           b.min_y() <= a.max_y();
}
}  // namespace

layer_host::~layer_host() {
    // The root can outlive its host, so its back pointer must not be left dangling.
    if (root_) root_->host_ = nullptr;
    post_after_frame_work();
}

void layer_host::post_after_frame_work() {
    // Frames will not come: the work must still run, since callers may hold
    // a queue slot until it has.
    auto after = std::move(after_frame_);
    after_frame_.clear();
    for (auto& work : after) main_queue().async(std::move(work));
}

void layer_host::set_root(const layer_ptr& root) {
    if (root_) root_->host_ = nullptr;
    root_ = root;
    if (!root_) return;
    root_->remove_from_superlayer();
    root_->host_ = this;
    root_->stamp_attached();
    resize_root(view_size());
    root_->set_needs_layout();
    mark_all_dirty();
}

void layer_host::resize_root(platform::size s) {
    if (!root_) return;
    // A resize follows the user's hand: nothing animates, and constraint
    // layout happens inside it rather than in a later frame.
    live_resize_ = true;
    {
        // The inner block ends the transaction while live_resize_ is still set.
        transaction t;
        t.set_disable_actions(true);
        root_->set_frame({0.0, 0.0, s.width, s.height});
        root_->layout_if_needed();
    }
    live_resize_ = false;
}

void layer_host::mark_dirty(const rect& area) {
    if (area.empty()) return;
    rect r = area;
    // Merge every area this one touches, repeatedly, so the list stays disjoint.
    for (bool merged = true; merged;) {
        // The grown rectangle may reach areas already passed over, and erase() invalidates the
        // iterator, so the scan restarts. With 0..10 and 20..30 stored, adding 10..20 gives 0..20,
        // then 0..30.
        merged = false;
        for (auto it = dirty_.begin(); it != dirty_.end(); ++it) {
            if (touches(*it, r)) {
                r = r.union_with(*it);
                dirty_.erase(it);
                merged = true;
                break;
            }
        }
    }
    if (dirty_.size() >= max_dirty_areas) {
        for (const auto& d : dirty_) r = r.union_with(d);
        dirty_.clear();
    }
    dirty_.push_back(r);
    request_frame();
}

void layer_host::mark_all_dirty() {
    auto s = view_size();
    mark_dirty({0.0, 0.0, s.width, s.height});
}

void layer_host::request_frame() {
    if (frame_pending_) return;
    // Set before the call, so a request made from inside schedule_frame() does not schedule twice.
    frame_pending_ = true;
    schedule_frame();
}

void layer_host::note_pending_dirty(layer* l) {
    pending_dirty_layers_.push_back(l->weak_from_this());
}

void layer_host::note_animating(layer* l) {
    // Read before the insertion, so animations_started() runs only when the map goes from empty to
    // occupied.
    bool was_idle = animating_.empty();
    animating_.emplace(l, l->weak_from_this());
    request_frame();
    if (was_idle) animations_started();
}

std::vector<rect> layer_host::prepare_frame() {
    double t = now();
    // The loop walks a copy because entries are erased from animating_ on the way. The raw pointer
    // serves only as a key and is not dereferenced.
    auto animating = animating_;
    for (auto& [raw, weak] : animating) {
        auto l = weak.lock();
        if (!l || l->host() != this) {
            animating_.erase(raw);
            continue;
        }
        bool running = l->advance_animations(t);
        rect extent = l->screen_extent();
        // Both the place last painted and the new one need repainting: a move from 0..10 to 5..15
        // marks 0..15.
        mark_dirty(l->last_animated_extent_);
        mark_dirty(extent);
        l->last_animated_extent_ = running ? extent : rect{};
        if (!running && !l->has_animations()) animating_.erase(raw);
    }
    // Runs before the pending list is taken, so layers noted during layout are still handled in
    // this frame.
    if (root_) root_->layout_if_needed();
    // Layers changed in this frame: their new area (the old one was marked
    // when they first changed).
    auto pending = std::move(pending_dirty_layers_);
    pending_dirty_layers_.clear();
    for (auto& weak : pending) {
        if (auto l = weak.lock(); l && l->host() == this) mark_dirty(l->screen_extent());
    }
    ++frame_serial_;
    auto s = view_size();
    rect view{0.0, 0.0, s.width, s.height};
    std::vector<rect> areas;
    for (const auto& d : dirty_) {
        rect clipped = d.intersection(view);
        if (!clipped.empty()) areas.push_back(clipped);
    }
    dirty_.clear();
    return areas;
}

void layer_host::frame_done() {
    // Cleared first, so that work which marks an area can request the next frame. The list is
    // moved out as well: work added by running work waits for a later frame.
    frame_pending_ = false;
    auto after = std::move(after_frame_);
    after_frame_.clear();
    for (auto& work : after) work();
    if (animating() || !dirty_.empty() || !pending_dirty_layers_.empty()) request_frame();
}

void layer_host::after_next_frame(std::function<void()> work) {
    if (!draws()) {
        main_queue().async(std::move(work));
        return;
    }
    after_frame_.push_back(std::move(work));
    request_frame();
}

void layer_host::end_all_animations() {
    post_after_frame_work();
    // Moved out before the loop, so an animation started while others are being removed does not
    // disturb the iteration.
    auto animating = std::move(animating_);
    animating_.clear();
    for (auto& [raw, weak] : animating) {
        if (auto l = weak.lock()) {
            l->remove_all_animations();
            mark_dirty(l->last_animated_extent_);
            l->last_animated_extent_ = {};
            l->invalidate();
        }
    }
}

}  // namespace platform
