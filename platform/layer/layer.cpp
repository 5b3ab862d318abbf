/*
 * Holds a layer's model values and derives from them what is on screen, what must be repainted and
 * what must be laid out again. An animated setter reads the presented value, marks the old area
 * while the old state is still in place, stores the new value and passes both ends to
 * animate_change(). Presented values are not stored: presented() applies the running animations to
 * the model at the host's time on each call. Layout flags climb to the root, which asks its host
 * for a frame, and layout_if_needed() follows them back down. The host's frame serial limits dirty
 * marking to once a frame and keeps newly attached layers from animating.
 */
#include "platform/layer/layer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/layer/layer_host.h"
#include "platform/layer/transaction.h"

namespace platform {

namespace {

// A layer without a background reads as transparent black, so an open animation end still gets a
// colour. An unknown key gives nullopt, which leaves the end open, and apply_basic() then skips
// the animation.
std::optional<animatable_value> read_key(const presented_values& v, std::string_view key) {
    if (key == "position") return v.position;
    if (key == "bounds") return v.bounds;
    if (key == "bounds.origin") return v.bounds.origin;
    if (key == "bounds.size") return v.bounds.size;
    if (key == "opacity") return v.opacity;
    if (key == "backgroundColor") return v.background.value_or(color{0, 0, 0, 0});
    if (key == "transform.scale") return v.transform_scale;
    return std::nullopt;
}

// The type test comes before std::get, which would throw on a mismatch. An unknown key, or a value
// of the wrong type such as a size for "position", leaves v as it was.
void write_key(presented_values& v, std::string_view key, const animatable_value& value) {
    if (key == "position" && std::holds_alternative<point>(value)) {
        v.position = std::get<point>(value);
    } else if (key == "bounds" && std::holds_alternative<rect>(value)) {
        v.bounds = std::get<rect>(value);
    } else if (key == "bounds.origin" && std::holds_alternative<point>(value)) {
        v.bounds.origin = std::get<point>(value);
    } else if (key == "bounds.size" && std::holds_alternative<size>(value)) {
        v.bounds.size = std::get<size>(value);
    } else if (key == "opacity" && std::holds_alternative<double>(value)) {
        v.opacity = std::get<double>(value);
    } else if (key == "backgroundColor" && std::holds_alternative<color>(value)) {
        v.background = std::get<color>(value);
    } else if (key == "transform.scale" && std::holds_alternative<double>(value)) {
        v.transform_scale = std::get<double>(value);
    }
}

void apply_basic(const basic_animation& a, double elapsed, presented_values& v) {
    // Outside the half-open span from 0 to the duration nothing is written and the value already
    // in v stands. With a duration of 0.25, an elapsed time of exactly 0.25 already shows the
    // model.
    if (elapsed < 0.0 || elapsed >= a.duration || !a.from || !a.to) return;
    double p = timing_curve_value(a.curve, a.duration > 0.0 ? elapsed / a.duration : 1.0);
    write_key(v, a.key_path, interpolate(*a.from, *a.to, p));
}

// An extent in a layer's own coordinates as its scale about the centre
// shows it.
rect scaled_about_centre(const rect& r, const presented_values& pv) {
    // Bounds of 100 by 50 at (0, 0) with scale 0.5 have their centre at (50, 25), so they come out
    // as 50 by 25 at (25, 12.5).
    const double k = pv.transform_scale;
    if (k == 1.0) return r;
    const double cx = pv.bounds.origin.x + pv.bounds.size.width * 0.5;
    const double cy = pv.bounds.origin.y + pv.bounds.size.height * 0.5;
    return rect{cx + (r.min_x() - cx) * k, cy + (r.min_y() - cy) * k, r.width() * k,
                r.height() * k};
}

// Both kinds of animation carry a duration of their own. For a group it is the group's that counts
// here, whatever its members say.
double duration_of(const animation& a) {
    return std::visit([](const auto& x) { return x.duration; }, a);
}

double attribute_of(const rect& r, constraint_attribute a) {
    switch (a) {
        case constraint_attribute::min_x:
            return r.min_x();
        case constraint_attribute::mid_x:
            return r.mid_x();
        case constraint_attribute::max_x:
            return r.max_x();
        case constraint_attribute::width:
            return r.width();
        case constraint_attribute::min_y:
            return r.min_y();
        case constraint_attribute::mid_y:
            return r.mid_y();
        case constraint_attribute::max_y:
            return r.max_y();
        case constraint_attribute::height:
            return r.height();
    }
    return 0.0;
}

// One axis of a constrained frame: given edges win over the current ones.
struct axis {
    std::optional<double> min, mid, max, length;

    void solve(double& origin, double& extent) const {
        // A given length needs one edge to place it, and min is preferred to max and max to mid;
        // further edges are ignored. Length 40 with max 100 puts the origin at 60. Without an edge
        // the origin stays.
        if (length) {
            extent = *length;
            if (min) {
                origin = *min;
            } else if (max) {
                origin = *max - extent;
            } else if (mid) {
                origin = *mid - extent * 0.5;
            }
            return;
        }
        // Without a length, two edges settle both origin and extent. When all three are given, mid
        // is ignored. The extent is negative if max lies before min; layout_sublayers() clamps it
        // afterwards.
        if (min && max) {
            origin = *min;
            extent = *max - *min;
        } else if (min && mid) {
            // Min 10 and mid 40 are half the extent apart, which makes the extent 60.
            origin = *min;
            extent = 2.0 * (*mid - *min);
        } else if (mid && max) {
            extent = 2.0 * (*max - *mid);
            origin = *max - extent;
        } else if (min) {
            // A single edge moves the span and keeps its current extent. With no edge at all, both
            // values stay untouched.
            origin = *min;
        } else if (max) {
            origin = *max - extent;
        } else if (mid) {
            origin = *mid - extent * 0.5;
        }
    }
};

// Spreads a change of the superlayer's length over the flexible parts of one
// axis (leading margin, length, trailing margin) in proportion to their sizes,
// evenly when they are all zero.
void resize_axis(double& origin, double& extent, double old_super, double new_super, bool flex_lead,
                 bool flex_len, bool flex_trail) {
    double delta = new_super - old_super;
    if (delta == 0.0 || !(flex_lead || flex_len || flex_trail)) return;
    // The trailing margin is whatever the old superlayer length leaves over. It turns negative
    // when the layer sticks out past the end, and a negative part then weighs as zero in the
    // sharing.
    double lead = origin, trail = old_super - origin - extent;
    double total = (flex_lead ? std::max(lead, 0.0) : 0.0) +
                   (flex_len ? std::max(extent, 0.0) : 0.0) +
                   (flex_trail ? std::max(trail, 0.0) : 0.0);
    int parts = int(flex_lead) + int(flex_len) + int(flex_trail);
    // Example: the superlayer grows from 100 to 200, with a flexible margin of 10, a flexible
    // length of 30 and a fixed trailing 60. The total is 40, so the margin gains 25 and the length
    // 75, giving origin 35, length 105 and still 60 behind. The early return above ensures that
    // parts is not zero.
    auto share = [&](bool flex, double value) {
        if (!flex) return 0.0;
        return total > 0.0 ? delta * std::max(value, 0.0) / total : delta / parts;
    };
    double d_lead = share(flex_lead, lead);
    // The trailing share is not computed, because that margin follows from the other two and the
    // new superlayer length.
    double d_len = share(flex_len, extent);
    origin += d_lead;
    extent = std::max(0.0, extent + d_len);
}

}  // namespace

layer::layer() = default;

layer::~layer() {
    // A sublayer may outlive this layer through another layer_ptr, and its raw back link would
    // then dangle.
    for (auto& child : sublayers_) child->superlayer_ = nullptr;
}

void layer::draw_cache::reset() {
    if (surface) cairo_surface_destroy(surface);
    // Clearing the pointer lets reset() run again without a second destroy, as it does when the
    // destructor follows an explicit reset.
    surface = nullptr;
}

// Tree.

void layer::add_sublayer(const layer_ptr& child) {
    // The size is taken before the child leaves its old place. For a child that is already in this
    // layer it is one too large afterwards, and insert_sublayer() clamps it.
    insert_sublayer(child, sublayers_.size());
}

void layer::insert_sublayer(const layer_ptr& child, std::size_t index) {
    // Inserting a layer into itself or into one of its descendants would close a loop, and the
    // walks up to the root, as in host(), would not end.
    if (!child || child.get() == this || is_descendant_of(child.get())) return;
    layer_ptr keep = child;
    child->remove_from_superlayer();
    // The index counts in the list as it stands after the removal. Moving the first of three
    // sublayers to index 3 finds two left and so inserts at 2, the end.
    attach_child(child, std::min(index, sublayers_.size()));
}

void layer::attach_child(const layer_ptr& child, std::size_t index) {
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), child);
    // The link must be set before the calls below, since they find the host by climbing through
    // it.
    child->superlayer_ = this;
    child->stamp_attached();
    child->invalidate();
    // Flags raised while the child was detached climbed no further than its own root. They are
    // carried on from here, or this tree's host would not learn of the pending layout.
    if (child->needs_layout_ || child->subtree_needs_layout_) child->propagate_layout_flag();
    if (has_layout_manager_) set_needs_layout();
    // Animations stay with a layer when it leaves a tree, so one that arrives with some still
    // running has to be made known to the host again.
    if (auto* h = host(); h && child->has_animations()) h->note_animating(child.get());
}

// attach_child() stamps the child alone, not its descendants. animating_host() looks at the
// ancestors too, so the whole attached subtree counts as new.
void layer::stamp_attached() {
    attached_host_ = host();
    attached_serial_ = attached_host_ ? attached_host_->frame_serial_ : 0;
}

void layer::remove_from_superlayer() {
    layer* parent = superlayer_;
    if (!parent) return;
    // The superlayer may hold the last reference, and the erase below would then destroy this
    // layer in the middle of the call. Locking the weak pointer gives null, not an exception, for
    // a layer that no shared_ptr owns.
    auto keep = weak_from_this().lock();
    // The area has to be measured while the link exists, because both host() and screen_extent()
    // climb through it.
    if (auto* h = host()) h->mark_dirty(screen_extent());
    auto it = std::find_if(parent->sublayers_.begin(), parent->sublayers_.end(),
                           [this](const layer_ptr& l) { return l.get() == this; });
    superlayer_ = nullptr;
    if (it != parent->sublayers_.end()) parent->sublayers_.erase(it);
    // Siblings may be constrained to the layer that left, so the remaining ones are solved again.
    if (parent->has_layout_manager_) parent->set_needs_layout();
}

// Taking sublayers from the back means that no erase has to shift the others.
void layer::remove_all_sublayers() {
    while (!sublayers_.empty()) sublayers_.back()->remove_from_superlayer();
}

layer_host* layer::host() const {
    const layer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l->host_;
}

layer* layer::root() {
    layer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l;
}

bool layer::is_descendant_of(const layer* ancestor) const {
    // The walk starts at the superlayer, so a layer is not its own descendant; insert_sublayer()
    // tests for that case separately.
    for (const layer* l = superlayer_; l; l = l->superlayer_) {
        if (l == ancestor) return true;
    }
    return false;
}

layer* layer::sublayer_named(std::string_view name) const {
    for (const auto& c : sublayers_) {
        if (c->name_ == name) return c.get();
    }
    return nullptr;
}

// Geometry.

rect layer::frame() const {
    return {position_.x - bounds_.size.width * 0.5, position_.y - bounds_.size.height * 0.5,
            bounds_.size.width, bounds_.size.height};
}

void layer::set_position(point p) {
    if (p == position_) return;
    // Read before the store, since without a running animation presented() returns the model,
    // which would then already hold the new position. During an animation this is the intermediate
    // point, so the next one starts without a jump.
    auto from = presented().position;
    invalidate();
    position_ = p;
    geometry_changed(false);
    animate_change("position", from, p);
}

void layer::set_bounds(const rect& b) {
    if (b == bounds_) return;
    auto from = presented().bounds;
    invalidate();
    struct size old_size = bounds_.size;
    bounds_ = b;
    // A change of the origin alone is a scroll: the sublayers keep their frames, and neither
    // autoresizing nor layout is needed.
    bool size_changed = !(old_size == b.size);
    if (size_changed) {
        // Works on a copy of the list because set_frame() is virtual and an override may add or
        // remove sublayers.
        for (auto& child : std::vector<layer_ptr>(sublayers_)) child->autoresize(old_size, b.size);
        set_needs_layout();
    }
    geometry_changed(size_changed);
    animate_change("bounds", from, b);
    // Listeners run last and so find the new bounds stored and the sublayers resized, though
    // presented() may still be on its way there.
    bounds_changed(old_size);
}

void layer::set_frame(const rect& f) {
    // The bounds origin is kept, so setting a frame does not lose the scroll offset. A frame of
    // 100 by 40 at (10, 20) gives position (60, 40). A pure move passes through set_bounds()
    // without effect.
    set_bounds({bounds_.origin, f.size});
    set_position({f.mid_x(), f.mid_y()});
}

void layer::geometry_changed(bool) {
    // While the superlayer is placing its sublayers, their changes come from its own solver.
    // Marking it then would ask for another layout each time a layout moves something.
    if (superlayer_ && superlayer_->has_layout_manager_ && !superlayer_->in_layout_) {
        superlayer_->set_needs_layout();
    }
}

void layer::bounds_changed(const struct size&) {
    if (bounds_listeners_.empty()) return;
    // The copy allows a listener to add or remove listeners while they run. One removed during the
    // round is still called in that round.
    auto listeners = bounds_listeners_;
    for (auto& [id, fn] : listeners) fn();
}

void layer::autoresize(const struct size& old_super, const struct size& new_super) {
    if (autoresizing_mask_ == autoresize_none) return;
    rect f = frame();
    double x = f.origin.x, y = f.origin.y, w = f.size.width, h = f.size.height;
    resize_axis(x, w, old_super.width, new_super.width,
                autoresizing_mask_ & autoresize_min_x_margin, autoresizing_mask_ & autoresize_width,
                autoresizing_mask_ & autoresize_max_x_margin);
    resize_axis(
        y, h, old_super.height, new_super.height, autoresizing_mask_ & autoresize_min_y_margin,
        autoresizing_mask_ & autoresize_height, autoresizing_mask_ & autoresize_max_y_margin);
    // Going through set_frame() passes a change of size on to this layer's own sublayers, so
    // autoresizing works its way down the tree.
    set_frame({x, y, w, h});
}

point layer::convert_to(point p, const layer* other) const {
    // Up to the root's outer coordinates, then down into the other layer.
    for (const layer* l = this; l; l = l->superlayer_) {
        rect f = l->frame();
        // Subtracts the scroll offset, then adds the place in the superlayer. With bounds origin
        // (0, 50) and frame origin (10, 20), the point (5, 60) becomes (15, 30).
        p = {p.x - l->bounds_.origin.x + f.origin.x, p.y - l->bounds_.origin.y + f.origin.y};
    }
    // Passing null makes the second half start from the root's outer coordinates and ends the
    // mutual calls between the two conversions.
    return other ? other->convert_from(p, nullptr) : p;
}

point layer::convert_from(point p, const layer* other) const {
    if (other) p = other->convert_to(p, nullptr);
    // The way down has to begin at the root, but the links lead upwards, so the chain is collected
    // first and then walked in reverse.
    std::vector<const layer*> chain;
    for (const layer* l = this; l; l = l->superlayer_) chain.push_back(l);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        rect f = (*it)->frame();
        p = {p.x - f.origin.x + (*it)->bounds_.origin.x,
             p.y - f.origin.y + (*it)->bounds_.origin.y};
    }
    return p;
}

layer* layer::hit_test(point p) {
    if (hidden_ || !takes_hits_) return nullptr;
    rect f = frame();
    point local{p.x - f.origin.x + bounds_.origin.x, p.y - f.origin.y + bounds_.origin.y};
    bool inside = contains(local);
    if (masks_to_bounds_ && !inside) return nullptr;
    // Sublayers are asked from the last to the first because later ones lie on top. They are asked
    // even when the point is outside this layer, so one that sticks out of an unmasked layer can
    // still be hit.
    for (auto it = sublayers_.rbegin(); it != sublayers_.rend(); ++it) {
        if (layer* hit = (*it)->hit_test(local)) return hit;
    }
    return inside ? this : nullptr;
}

// Appearance.

void layer::set_hidden(bool hidden) {
    if (hidden == hidden_) return;
    // The extent does not consider the layer's own hidden flag, so showing marks the same area as
    // hiding.
    invalidate();
    hidden_ = hidden;
}

void layer::set_opacity(double opacity) {
    if (opacity == opacity_) return;
    double from = presented().opacity;
    invalidate();
    opacity_ = opacity;
    animate_change("opacity", from, opacity);
}

void layer::set_transform_scale(double scale) {
    if (scale == transform_scale_) return;
    double from = presented().transform_scale;
    invalidate();
    transform_scale_ = scale;
    animate_change("transform.scale", from, scale);
}

void layer::set_background(std::optional<color> background) {
    if (background == background_) return;
    auto from = presented().background;
    invalidate();
    // The model may hold no colour from here on, while a running fade-out still supplies one
    // through presented().
    background_ = background;
    // From or to no colour fades the other colour's alpha.
    color to = background.value_or(from ? color{from->red, from->green, from->blue, 0.0} : color{});
    // Fading in starts from the new colour at zero alpha, so only the alpha changes and the hue
    // does not pass through black.
    color start = from.value_or(color{to.red, to.green, to.blue, 0.0});
    animate_change("backgroundColor", start, to);
}

void layer::set_corner_radius(double radius) {
    if (radius == corner_radius_) return;
    invalidate();
    corner_radius_ = radius;
}

void layer::set_border(double width, color line) {
    if (width == border_width_ && line == border_color_) return;
    invalidate();
    border_width_ = width;
    border_color_ = line;
}

void layer::set_masks_to_bounds(bool masks) {
    if (masks == masks_to_bounds_) return;
    invalidate();
    masks_to_bounds_ = masks;
}

void layer::set_contents(std::shared_ptr<const image> contents) {
    // Compares pointers, not pixels: setting the same image object again does nothing.
    if (contents == contents_) return;
    contents_ = std::move(contents);
    ++display_generation_;
    invalidate();
}

void layer::set_contents_scale(double scale) {
    if (scale == contents_scale_) return;
    contents_scale_ = scale;
    invalidate();
}

void layer::set_needs_display() {
    // The count goes up on each call, even when invalidate() finds the layer already marked in
    // this frame.
    ++display_generation_;
    invalidate();
}

void layer::invalidate() {
    layer_host* h = host();
    // Host and serial are compared together, because after a move to another host an equal serial
    // would refer to a different frame.
    if (!h || (pending_host_ == h && pending_serial_ == h->frame_serial_)) return;
    pending_host_ = h;
    pending_serial_ = h->frame_serial_;
    h->mark_dirty(screen_extent());
    h->note_pending_dirty(this);
}

rect layer::visual_extent() const {
    auto pv = presented();
    rect r = pv.bounds;
    // Whatever sublayers have outside a masking layer's bounds is not shown, so they cannot
    // enlarge the extent.
    if (masks_to_bounds_) return r;
    for (const auto& c : sublayers_) {
        if (c->hidden_) continue;
        auto cv = c->presented();
        // The recursive result is in the sublayer's own coordinates and without its scale. It is
        // scaled here first, as its centre is known in those coordinates, and moved afterwards.
        rect e = scaled_about_centre(c->visual_extent(), cv);
        // For position 50, width 20 and bounds origin 5 the shift is 35, which takes the
        // sublayer's left edge from 5 to 40.
        double dx = cv.position.x - cv.bounds.size.width * 0.5 - cv.bounds.origin.x;
        double dy = cv.position.y - cv.bounds.size.height * 0.5 - cv.bounds.origin.y;
        r = r.union_with(e.offset_by(dx, dy));
    }
    return r;
}

rect layer::screen_extent() const {
    rect r = visual_extent();
    for (const layer* l = this; l && !r.empty(); l = l->superlayer_) {
        auto pv = l->presented();
        if (l == this) r = scaled_about_centre(r, pv);
        r = r.offset_by(pv.position.x - pv.bounds.size.width * 0.5 - pv.bounds.origin.x,
                        pv.position.y - pv.bounds.size.height * 0.5 - pv.bounds.origin.y);
        // Clipping follows the move, because only then are the rectangle and the superlayer's
        // bounds in the same coordinates. An area clipped to nothing ends the climb.
        if (l->superlayer_ && l->superlayer_->masks_to_bounds_) {
            auto sv = l->superlayer_->presented();
            r = r.intersection(sv.bounds);
        }
    }
    return r;
}

// Layout.

void layer::add_constraint(constraint_ptr c) {
    constraints_.push_back(std::move(c));
    // A layer's constraints are solved by its superlayer, so that is the one to mark. Without a
    // superlayer they wait until attachment.
    if (superlayer_) superlayer_->set_needs_layout();
}

void layer::set_constraints(std::vector<constraint_ptr> list) {
    constraints_ = std::move(list);
    if (superlayer_) superlayer_->set_needs_layout();
}

void layer::set_has_layout_manager(bool has) {
    if (has == has_layout_manager_) return;
    has_layout_manager_ = has;
    // Switching the manager off leaves the sublayers where the last layout put them.
    if (has) set_needs_layout();
}

void layer::set_needs_layout() {
    needs_layout_ = true;
    propagate_layout_flag();
}

void layer::propagate_layout_flag() {
    layer* l = this;
    for (; l; l = l->superlayer_) {
        // A flagged ancestor means that the way up from there is already marked, so the climb can
        // stop. The starting layer is exempt, since attach_child() calls this for a layer whose
        // flag is already set.
        if (l->subtree_needs_layout_ && l != this) return;
        l->subtree_needs_layout_ = true;
        // Leaves l at the root and not at null, so that its host can be read after the loop.
        if (!l->superlayer_) break;
    }
    if (l && l->host_) l->host_->request_frame();
}

void layer::layout_if_needed() {
    if (!needs_layout_ && !subtree_needs_layout_) return;
    if (needs_layout_) {
        needs_layout_ = false;
        in_layout_ = true;
        layout_sublayers();
        in_layout_ = false;
    }
    // Cleared after this layer's own pass, whose marks on sublayers are dealt with by the loop
    // below. It is cleared before that loop, so a mark that climbs up during it is kept.
    subtree_needs_layout_ = false;
    for (auto& child : std::vector<layer_ptr>(sublayers_)) child->layout_if_needed();
}

void layer::layout_sublayers() {
    if (!has_layout_manager_) return;
    const std::size_t n = sublayers_.size();
    std::vector<char> state(n, 0);  // 0 new, 1 in progress, 2 placed
    auto index_of = [&](std::string_view name) -> std::ptrdiff_t {
        // The first sublayer with the name wins when names are repeated, as in sublayer_named().
        for (std::size_t i = 0; i < n; ++i) {
            if (sublayers_[i]->name_ == name) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    };
    // Places sources before the layers that depend on them, depth first. It is a std::function
    // because the lambda has to call itself.
    std::function<void(std::size_t)> place = [&](std::size_t i) {
        // Also ends cycles. If A depends on B and B on A, placing A places B first, B uses A's
        // frame as it still is, and A then uses B's new frame.
        if (state[i] != 0) return;
        state[i] = 1;
        layer& child = *sublayers_[i];
        if (child.constraints_.empty()) {
            state[i] = 2;
            return;
        }
        axis ax, ay;
        for (const auto& c : child.constraints_) {
            rect source;
            if (c->source_name() == "superlayer") {
                source = bounds_;
            } else {
                auto j = index_of(c->source_name());
                // A constraint that names an unknown layer or the layer itself is dropped, not
                // solved as zero, so its attribute stays open.
                if (j < 0 || static_cast<std::size_t>(j) == i) continue;
                place(static_cast<std::size_t>(j));
                source = sublayers_[static_cast<std::size_t>(j)]->frame();
            }
            // A source width of 200 with scale 0.5 and offset -10 gives 90. When several
            // constraints set the same attribute, the last one in the list counts.
            double v = attribute_of(source, c->source_attribute()) * c->scale() + c->offset();
            switch (c->attribute()) {
                case constraint_attribute::min_x:
                    ax.min = v;
                    break;
                case constraint_attribute::mid_x:
                    ax.mid = v;
                    break;
                case constraint_attribute::max_x:
                    ax.max = v;
                    break;
                case constraint_attribute::width:
                    ax.length = v;
                    break;
                case constraint_attribute::min_y:
                    ay.min = v;
                    break;
                case constraint_attribute::mid_y:
                    ay.mid = v;
                    break;
                case constraint_attribute::max_y:
                    ay.max = v;
                    break;
                case constraint_attribute::height:
                    ay.length = v;
                    break;
            }
        }
        // The current frame supplies whatever the constraints leave open, such as the size when
        // just one edge is given.
        rect f = child.frame();
        double x = f.origin.x, y = f.origin.y, w = f.size.width, h = f.size.height;
        ax.solve(x, w);
        ay.solve(y, h);
        // Min 30 with max 10 solves to a length of -20, which becomes 0 here while the origin
        // stays at 30.
        rect next{x, y, std::max(w, 0.0), std::max(h, 0.0)};
        if (!(next == f)) child.set_frame(next);
        state[i] = 2;
    };
    for (std::size_t i = 0; i < n; ++i) place(i);
}

std::size_t layer::add_bounds_listener(std::function<void()> listener) {
    // Ids count up from 1 and do not follow the position in the list, so removing one listener
    // leaves the other ids valid.
    std::size_t id = next_listener_id_++;
    bounds_listeners_.emplace_back(id, std::move(listener));
    return id;
}

void layer::remove_bounds_listener(std::size_t id) {
    std::erase_if(bounds_listeners_, [id](const auto& entry) { return entry.first == id; });
}

// Animations.

layer_host* layer::animating_host() const {
    layer_host* h = host();
    if (!h || !h->draws()) return nullptr;
    for (const layer* l = this; l; l = l->superlayer_) {
        // A layer attached at serial 7 does not animate while the host is still at 7, but does at
        // 8. Stamps from another host do not count.
        if (l->attached_host_ == h && l->attached_serial_ >= h->frame_serial_) return nullptr;
    }
    return h;
}

void layer::animate_change(const char* key, animatable_value from, animatable_value to) {
    if (transaction::actions_disabled() || !animating_host()) return;
    if (action_for_key(key) == action_answer::refuse) return;
    if (refused_actions_.contains(std::string_view(key))) return;
    basic_animation a;
    a.key_path = key;
    a.from = std::move(from);
    a.to = std::move(to);
    a.duration = transaction::current_duration();
    a.curve = transaction::current_curve();
    // The key path doubles as the key, so a further change of the same property replaces the
    // running animation and does not pile up beside it.
    add_animation(a, key);
}

void layer::add_animation(const animation& a, const std::string& key) {
    // Comes before the host check, so the old animation ends even when the new one cannot start
    // and the model value shows at once.
    remove_animation(key);
    layer_host* h = animating_host();
    if (!h) return;
    running_animation r;
    r.key = key;
    r.anim = a;
    r.begin = h->now();
    // Open ends start from what is on screen and end at the model.
    auto now_shown = presented();
    auto model = presented_values{position_, bounds_, opacity_, background_, transform_scale_};
    auto resolve = [&](basic_animation& b) {
        if (!b.from) b.from = read_key(now_shown, b.key_path);
        if (!b.to) b.to = read_key(model, b.key_path);
    };
    if (auto* basic = std::get_if<basic_animation>(&r.anim)) {
        resolve(*basic);
    } else {
        // Members are all resolved against the same two snapshots, so their order in the group
        // does not affect their open ends.
        for (auto& member : std::get<animation_group>(r.anim).animations) resolve(member);
    }
    r.groups = transaction::open_groups();
    // Each add() is matched by one release(), in end_animation() when the time has run out or in
    // the queued block of remove_animation().
    for (auto& g : r.groups) g->add();
    invalidate();
    animations_.push_back(std::move(r));
    // The screen shows the layer where it is presented now; the animation's
    // first frame must clear that area too, though the layer leaves it then.
    last_animated_extent_ = last_animated_extent_.union_with(screen_extent());
    h->note_animating(this);
}

void layer::end_animation(running_animation& r) {
    // Innermost transaction first, so inner completions run before outer ones.
    for (auto it = r.groups.rbegin(); it != r.groups.rend(); ++it) (*it)->release();
    r.groups.clear();
}

void layer::remove_animation(const std::string& key) {
    auto it = std::find_if(animations_.begin(), animations_.end(),
                           [&](const running_animation& r) { return r.key == key; });
    if (it == animations_.end()) return;
    // Must come before the erase, while the presented extent still includes this animation.
    invalidate();
    auto groups = std::move(it->groups);
    animations_.erase(it);
    // A removed animation ends its transactions on the next loop turn, never
    // inside the call that replaced or removed it.
    if (!groups.empty()) {
        // The block owns the groups and does not capture the layer, which may be gone by the time
        // it runs.
        main_queue().async([groups = std::move(groups)] {
            for (auto g = groups.rbegin(); g != groups.rend(); ++g) (*g)->release();
        });
    }
}

void layer::remove_all_animations() {
    while (!animations_.empty()) remove_animation(animations_.front().key);
}

std::vector<std::string> layer::animation_keys() const {
    std::vector<std::string> keys;
    for (const auto& r : animations_) keys.push_back(r.key);
    return keys;
}

bool layer::advance_animations(double now) {
    std::vector<running_animation> ended;
    for (auto it = animations_.begin(); it != animations_.end();) {
        if (now - it->begin >= duration_of(it->anim)) {
            // Ended animations are moved out and released after the loop, because a completion may
            // add or remove animations here and invalidate the iterator.
            ended.push_back(std::move(*it));
            it = animations_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& r : ended) end_animation(r);
    // Read after the releases, so an animation started by a completion counts as running.
    return !animations_.empty();
}

presented_values layer::presented() const {
    presented_values v{position_, bounds_, opacity_, background_, transform_scale_};
    if (animations_.empty()) return v;
    layer_host* h = host();
    // Without a host there is no clock to measure progress by, so the model is shown.
    if (!h) return v;
    double now = h->now();
    // Animations apply in the order they were added, and a later one overwrites an earlier one on
    // the same key path.
    for (const auto& r : animations_) {
        double elapsed = now - r.begin;
        if (const auto* basic = std::get_if<basic_animation>(&r.anim)) {
            apply_basic(*basic, elapsed, v);
        } else {
            const auto& group = std::get<animation_group>(r.anim);
            // The group's duration cuts its members short: a member of 1.0 in a group of 0.5 stops
            // at 0.5. A shorter member falls back to the model while the rest of the group runs
            // on.
            if (elapsed >= group.duration) continue;
            for (const auto& member : group.animations) apply_basic(member, elapsed, v);
        }
    }
    return v;
}

}  // namespace platform
