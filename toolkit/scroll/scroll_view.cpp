/*
 * Scrolls by moving the bounds origin of the scroller layer, which holds the document, while the
 * knobs mirror that offset. A wheel event passes from scroll_wheel through scroll_by and
 * scroll_to, which clamps the target, moves the origin and lays out the knobs. A dragged knob
 * works the other way: view_dragged derives an origin from the knob's place and sets it directly.
 * The overflows come from content_size and the frame, so knob visibility has to be updated when
 * either changes. With pull-to-refresh on, the vertical origin may go below zero until
 * end_scrolling or finish_pull_to_refresh brings it back.
 */
#include "toolkit/scroll/scroll_view.h"

#include <chrono>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/layer/transaction.h"

namespace {
constexpr double wheel_step = 12.0;
constexpr auto end_scrolling_delay = std::chrono::milliseconds(400);

double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}
}  // namespace

void LMNScrollView::init_view() {
    LMNView::init_view();
    setup_scroll_view();
}

void LMNScrollView::attach_part(const LMNViewPtr& parent, const LMNViewPtr& part) {
    parent->attach_subview(part);
}

void LMNScrollView::setup_scroll_view() {
    auto self = std::static_pointer_cast<LMNScrollView>(shared_from_this());
    disable_implicit_actions();
    scroller->set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    attach_part(self, scroller);
    document->set_autoresizing_mask(platform::autoresize_none);
    attach_part(scroller, document);
    document->disable_implicit_actions();
    vertical_knob->set_autoresizing_mask(platform::autoresize_min_x_margin);
    // The knobs are siblings of the scroller, not its children, so they do not move away with the
    // content when its bounds origin changes.
    attach_part(self, vertical_knob);
    horizontal_knob->set_autoresizing_mask(platform::autoresize_min_y_margin);
    attach_part(self, horizontal_knob);

    content_size = frame().size;
    document->set_frame({{0.0, 0.0}, content_size});
    update_knob_visibility();
    document->set_frame(bounds());
    scroller->set_frame(bounds());

    const double w = frame().width(), h = frame().height();
    vertical_knob->set_frame({w - span_vertical_knob_from_right - 6.0, 0.0, 6.0, 40.0});
    vertical_knob->set_background(platform::color{0, 0, 0, 0.4});
    vertical_knob->set_corner_radius(3.0);
    vertical_knob->drag_type = lmn_drag::vertical;
    // This back reference is weak, so the knob does not keep alive the scroll view that owns it.
    vertical_knob->drag_delegatex = self;
    horizontal_knob->set_frame({0.0, h - 6.0, 40.0, 6.0});
    horizontal_knob->set_background(platform::color{0, 0, 0, 0.8});
    horizontal_knob->set_corner_radius(3.0);
    horizontal_knob->drag_type = lmn_drag::horizontal;
    horizontal_knob->drag_delegatex = self;
    register_bounds_listener();
}

void LMNScrollView::install_pull_to_refresh_view(const LMNViewPtr& view) {
    enable_pull_to_refresh = true;
    const double h = view->frame().height();
    span_vertical_pull_to_refresh = h;
    // Lies just above the content's top edge, so it shows only while the vertical origin is
    // negative.
    view->set_frame({0.0, -h, scroller->bounds().width(), h});
    scroller->attach_subview(view);
    // The span sets the scale of the damping in scroll_by(): a view 60 high gives 40.
    span_vertical_pull_to_refresh = h - 20.0;
}

// Coordinates that are not finite read as 0, which keeps them out of the clamping and knob
// arithmetic.
platform::point LMNScrollView::offset() const {
    auto o = scroller->bounds().origin;
    return {finite_or_zero(o.x), finite_or_zero(o.y)};
}

// The largest vertical offset: content 900 high in a view 600 high can scroll by 300, and content
// that fits by 0.
double LMNScrollView::vertical_overflow() const {
    return std::max(0.0, content_size.height - frame().height());
}

double LMNScrollView::horizontal_overflow() const {
    return std::max(0.0, content_size.width - frame().width());
}

platform::rect LMNScrollView::visible_rect() const {
    auto b = scroller->bounds();
    // Unlike offset(), this also turns a negative origin into 0, so a pulled-down view still
    // reports a rectangle that starts at the top of the content.
    auto fix_origin = [](double v) { return std::isfinite(v) && v >= 0.0 ? v : 0.0; };
    return {fix_origin(b.origin.x), fix_origin(b.origin.y), finite_or_zero(b.size.width),
            finite_or_zero(b.size.height)};
}

// Limits a wished origin to the scrollable range and rounds it down to whole points. No value
// means that the limited origin equals the present one, so the caller has nothing to do. The
// comparison comes before the rounding, so a wish of 10.7 at offset 10 still returns 10, and
// scroll_to_origin() then finds no change.
std::optional<platform::point> LMNScrollView::clamp_origin(double x, double y) const {
    double cy = y;
    // A negative y survives only with pull-to-refresh on, which is how the view above the content
    // can be pulled into sight.
    if (y < 0.0 && !enable_pull_to_refresh) cy = 0.0;
    if (cy > vertical_overflow()) cy = vertical_overflow();
    double cx = std::max(x, 0.0);
    if (cx > horizontal_overflow()) cx = horizontal_overflow();
    auto now = offset();
    if (cx == now.x && cy == now.y) return std::nullopt;
    return platform::point{std::floor(cx), std::floor(cy)};
}

// Sets the origin as given, without clamping, so callers must pass one that is already in range.
// An unchanged origin returns before the delegate is called. The knobs are left to the caller too.
void LMNScrollView::scroll_to_origin(unsigned source, bool animated, double x, double y) {
    auto now = offset();
    if (now.x == x && now.y == y) return;
    auto b = scroller->bounds();
    scroller->set_bounds({{x, y}, b.size});
    if (auto delegate = scroll_delegatex.lock())
        delegate->scroll_view_scrolled(source, animated, x, y);
}

void LMNScrollView::scroll_to(unsigned source, bool animated, double x, double y) {
    auto clamped = clamp_origin(x, y);
    if (!clamped) return;
    platform::transaction t;
    if (animated) {
        t.set_duration(0.25);
        t.set_curve(platform::timing_curve::ease_out);
        // The completion holds the delegate weakly, so a running animation does not prolong its
        // life.
        std::weak_ptr<LMNScrollViewProtocol> delegate = scroll_delegatex;
        t.set_completion([delegate, source, x, y] {
            if (auto d = delegate.lock()) d->scroll_view_scrolled(source, true, x, y);
        });
        // The bounds are set here instead of through scroll_to_origin(), which would tell the
        // delegate at the start and not on completion.
        auto b = scroller->bounds();
        scroller->set_bounds({*clamped, b.size});
        // Inside the same transaction, so the knobs move with the duration and curve of the
        // content.
        layout_knobs();
    } else {
        t.set_disable_actions(true);
        scroll_to_origin(source, false, clamped->x, clamped->y);
        layout_knobs();
    }
}

// Adds a distance to the present offset and scrolls there. For wheel input with pull-to-refresh
// on, a view already pulled past the top is damped, so it follows less and less the further it is
// pulled.
void LMNScrollView::scroll_by(unsigned source, const LMNEvent* event, bool animated, bool gesture,
                              double dx, double dy) {
    auto o = offset();
    double ny = o.y + dy;
    double x = o.x + dx;
    double y = ny;
    if (enable_pull_to_refresh && source == source_wheel) {
        // An event without a phase is taken as momentum, the movement that goes on after the
        // fingers have lifted.
        const bool momentum =
            event && event->ns_event && event->ns_event->phase == platform::event_phase::none;
        // Momentum stops at the top; only fingers still on the trackpad can pull the view past it.
        if (gesture && ny < 0.0 && momentum) {
            y = 0.0;
        } else if (o.y < 0.0) {
            if (ny == 0.0 || (gesture && momentum)) {
                y = 0.0;
            } else {
                const double span =
                    gesture ? 1.5 * span_vertical_pull_to_refresh : span_vertical_pull_to_refresh;
                const double k = gesture ? -3.0 : -1.7;
                // The logarithm flattens long pulls. With a span of 40, a wheel step towards -40
                // gives -1.7 * 40 * log10(2), about -20.5, which clamp_origin() rounds down to
                // -21. A gesture towards -60 has a span of 60 and gives about -54.2.
                y = k * span * std::log10(std::abs(ny) / span + 1.0);
            }
        }
    }
    scroll_to(source, animated, x, y);
}

bool LMNScrollView::accepts_scroll_wheel(const LMNEvent&) {
    if (!scroll_enabled) return false;
    // Refusing when nothing overflows vertically leaves the wheel to a layer further up the
    // superlayer chain.
    if ((knob_visibility == ::knob_visibility::all ||
         knob_visibility == ::knob_visibility::vertical) &&
        vertical_overflow() <= 0.0) {
        return false;
    }
    if (knob_visibility == ::knob_visibility::vertical ||
        knob_visibility == ::knob_visibility::none) {
        return true;
    }
    return horizontal_overflow() > 0.0;
}

// Sorts wheel input into sideways swipes, which go to the delegate, and scrolling. A gesture's
// direction is decided when it begins and kept in horizontal_trackpad until it ends, so a swipe
// does not turn into a scroll when the fingers drift.
void LMNScrollView::scroll_wheel(const LMNEvent& e) {
    if (!e.ns_event) return;
    const auto& ev = *e.ns_event;
    const bool gesture = ev.is_gesture();
    using platform::event_phase;
    // A new gesture lifts the block that finish_pull_to_refresh() sets.
    if (ev.phase == event_phase::began) ending_pull_to_refresh = false;
    if (trackpad_swipe_enabled && gesture) {
        auto delegate = scroll_delegatex.lock();
        if (horizontal_trackpad && ev.phase == event_phase::changed && ev.delta_x != 0.0 &&
            delegate) {
            delegate->scroll_view_swipe_changed(e);
            return;
        }
        if (ev.phase == event_phase::began) {
            if (!horizontal_trackpad)
                horizontal_trackpad = std::abs(ev.delta_y) < std::abs(ev.delta_x);
            if (delegate && horizontal_trackpad) {
                delegate->scroll_view_swipe_began(e);
                return;
            }
        }
        if (horizontal_trackpad && ev.phase == event_phase::ended) {
            // Cleared even without a delegate, or the next gesture would begin as a swipe.
            horizontal_trackpad = false;
            if (delegate) delegate->scroll_view_swipe_ended(e);
            return;
        }
    }
    // After a pull is released, the rest of its events are dropped; they would move the origin
    // again while it returns to the top.
    if (ending_pull_to_refresh) return;
    // Wheel units are worth 12 points each, so a delta of 3 scrolls 36; other deltas are used as
    // they are.
    const double f = ev.unit == platform::scroll_unit::wheel ? wheel_step : 1.0;
    double dx = f * ev.delta_x, dy = f * ev.delta_y;
    // Shift swaps the axes, so an ordinary wheel can scroll sideways when the content is wide
    // enough.
    if (ev.has_modifier(platform::modifier_shift) && horizontal_overflow() > 0.0) {
        dx = f * ev.delta_y;
        dy = f * ev.delta_x;
    }
    scroll_by(source_wheel, &e, true, gesture, dx, dy);
    // The layer's own bounds hold the new origin at once, even while the movement is still being
    // animated.
    const double oy = scroller->bounds().origin.y;
    if (enable_pull_to_refresh && std::isfinite(oy) && oy < 0.0) {
        if (!gesture) {
            // Input that is not a gesture is given no end here, so a pause of 400 ms counts as
            // one. Each step raises the counter, and an earlier callback then finds a different
            // number and does nothing; only the last step's callback ends the scrolling.
            const auto generation = ++end_scrolling_generation_;
            // The weak pointer lets the view be destroyed while the callback is waiting.
            std::weak_ptr<platform::layer> weak = shared_from_this();
            platform::main_queue().after(end_scrolling_delay, [weak, generation] {
                auto self = std::static_pointer_cast<LMNScrollView>(weak.lock());
                if (self && self->end_scrolling_generation_ == generation) self->end_scrolling();
            });
        } else if (ev.phase == event_phase::ended) {
            finish_pull_to_refresh();
        }
    }
}

void LMNScrollView::end_scrolling() {
    // The origin may have come back to the top during the delay, and then there is no refresh to
    // report.
    if (!(offset().y < 0.0)) return;
    auto b = scroller->bounds();
    scroller->set_bounds({{0.0, 0.0}, b.size});
    if (auto delegate = scroll_delegatex.lock()) delegate->scroll_view_pull_to_refresh();
}

void LMNScrollView::finish_pull_to_refresh() {
    if (!(offset().y < 0.0)) return;
    ending_pull_to_refresh = true;
    platform::transaction t;
    t.set_duration(0.2);
    t.set_curve(platform::timing_curve::ease_out);
    std::weak_ptr<LMNScrollViewProtocol> delegate = scroll_delegatex;
    // The delegate hears of the refresh after the 0.2-second return, whereas end_scrolling() tells
    // it at once.
    t.set_completion([delegate] {
        if (auto d = delegate.lock()) d->scroll_view_pull_to_refresh();
    });
    auto b = scroller->bounds();
    scroller->set_bounds({{0.0, 0.0}, b.size});
    layout_knobs();
}

// Turns a knob's place on its track into a content offset along the knob's axis and keeps the
// other coordinate. For a view 600 high, a knob 40 high and an overflow of 1120, the track is 560,
// so a knob at 140 means 1120 * 140 / 560 = 280.
platform::point LMNScrollView::origin_from_knob(const LMNKnobView& knob) const {
    auto o = offset();
    auto kf = knob.frame();
    const double w = frame().width(), h = frame().height();
    switch (knob.drag_type) {
        case lmn_drag::horizontal: {
            const double track = w - kf.width();
            // A knob as long as the view has no track to divide by, so the offset stays as it is.
            if (track == 0.0) return o;
            return {horizontal_overflow() * kf.min_x() / track - 2.0, o.y};
        }
        case lmn_drag::vertical: {
            const double track = h - kf.height();
            if (track == 0.0) return o;
            return {o.x, vertical_overflow() * kf.min_y() / track};
        }
        case lmn_drag::free:
            break;
    }
    return {0.0, 0.0};
}

// The reverse of the vertical case in origin_from_knob(): offset 280 of an overflow of 1120 puts
// the knob at 560 * 280 / 1120 = 140. An axis without overflow is skipped, which also avoids
// dividing by zero. Setting the frames here does not lead back to view_dragged(), since that call
// comes from mouse_dragged().
void LMNScrollView::layout_knobs() {
    if (knob_visibility == ::knob_visibility::none) return;
    const double w = frame().width(), h = frame().height();
    auto o = offset();
    if (double over = vertical_overflow(); over > 0.0) {
        auto kf = vertical_knob->frame();
        vertical_knob->set_frame({w - kf.width() - span_vertical_knob_from_right,
                                  (h - kf.height()) * o.y / over, kf.width(), kf.height()});
    }
    if (double over = horizontal_overflow(); over > 0.0) {
        auto kf = horizontal_knob->frame();
        horizontal_knob->set_frame(
            {(w - kf.width()) * o.x / over, h - kf.height(), kf.width(), kf.height()});
    }
}

void LMNScrollView::update_knob_visibility() {
    if (knob_visibility == ::knob_visibility::none) {
        if (!vertical_knob->hidden()) vertical_knob->set_hidden(true);
        if (!horizontal_knob->hidden()) horizontal_knob->set_hidden(true);
        return;
    }
    if (knob_visibility == ::knob_visibility::horizontal) vertical_knob->set_hidden(true);
    if (knob_visibility == ::knob_visibility::vertical) horizontal_knob->set_hidden(true);
    // Hiding is for an axis that knob_visibility turns off; opacity tells whether an axis in use
    // has anything to scroll.
    auto fade = [](LMNKnobView& knob, bool overflows) {
        if (overflows && knob.opacity() < 1.0) knob.set_opacity(1.0);
        if (!overflows && knob.opacity() > 0.0) knob.set_opacity(0.0);
    };
    if (knob_visibility != ::knob_visibility::horizontal)
        fade(*vertical_knob, vertical_overflow() > 0.0);
    if (knob_visibility != ::knob_visibility::vertical)
        fade(*horizontal_knob, horizontal_overflow() > 0.0);
}

std::uint32_t LMNScrollView::insert_document_view(const LMNViewPtr& view, std::uint32_t index,
                                                  bool fit) {
    // The same order as in attach_subview(): host first, then the views below, then scale and
    // appearance, and only then the insertion.
    view->nsview = document->nsview;
    view->set_host_view(view->nsview.lock());
    view->refresh_scale();
    if (document->sublayers().size() <= index) {
        document->add_sublayer(view);
        // Returns the place really taken: asking for index 10 among three views appends and gives
        // 3.
        return static_cast<std::uint32_t>(document->sublayers().size() - 1);
    }
    document->insert_sublayer(view, index);
    if (fit) fit_document_to_content();
    return index;
}

// Sizes the document to the furthest right and bottom edges of its sublayers: views ending at y =
// 300 and y = 450 make it 450 high.
void LMNScrollView::fit_document_to_content() {
    double w = 0.0, h = 0.0;
    for (const auto& sub : document->sublayers()) {
        auto f = sub->frame();
        w = std::max(w, f.max_x());
        h = std::max(h, f.max_y());
    }
    // An empty document, or one whose views have no extent, keeps its present frame.
    if (w > 0.0 || h > 0.0) document->set_frame({0.0, 0.0, w, h});
    content_size = document->frame().size;
    document->set_frame({{0.0, 0.0}, content_size});
    update_knob_visibility();
}

void LMNScrollView::bounds_changed() {
    platform::transaction t;
    t.set_disable_actions(true);
    // Once the content is shorter than the view the overflow is 0, so the origin worked out from
    // the knob has y = 0 and the content returns to the top.
    if (content_size.height < bounds().height()) {
        auto o = origin_from_knob(*vertical_knob);
        scroll_to_origin(source_resize, false, std::floor(o.x), std::floor(o.y));
    }
    update_knob_visibility();
}

void LMNScrollView::view_dragged(LMNDragView& view) {
    auto* knob = dynamic_cast<LMNKnobView*>(&view);
    if (!knob) return;
    platform::transaction t;
    t.set_disable_actions(true);
    auto o = origin_from_knob(*knob);
    // The knob stays where the mouse put it; laying it out again from the rounded-down offset
    // could shift it under the pointer.
    scroll_to_origin(source_knob, false, std::floor(o.x), std::floor(o.y));
}
