// The layer: one node of a tree that the engine lays out, animates and paints.
//
// Geometry is in points, y growing down. `position` is the centre of the layer
// in its superlayer's coordinates; `bounds` is the layer's own coordinate
// space: its origin is the point shown at the top-left corner, so moving the
// bounds origin shifts every sublayer (a scroll offset). There are no
// transforms but a uniform scale about the centre, which only painting
// applies. `frame` is derived: the bounds size placed around the position.
//
// Sublayers are ordered, later ones on top. A layer owns its sublayers; the
// superlayer link is weak (cleared when the superlayer goes away).
//
// Property changes only mark: they merge the affected screen area into the
// host's dirty region and ask for one frame. Layout (constraints) runs in the
// frame before painting, or at once through layout_if_needed().
//
// Changes of position, bounds, opacity, background and scale animate implicitly
// (0.25 s by default, see transaction.h) from the value on screen when the
// tree has a drawing host, no transaction disables actions, action_for_key
// does not refuse the key, and the key is not among the refused actions.
// Contents and sublayer changes never animate.
//
// Main thread only.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/color.h"
#include "platform/layer/animation.h"
#include "platform/layer/geometry.h"
#include "platform/layer/image.h"

namespace platform {

class layer_host;
class layer;
using layer_ptr = std::shared_ptr<layer>;

namespace detail {
struct completion_group;
}

// Autoresizing mask bits. "Min" is the top or left margin (y grows down).
enum autoresizing_mask : unsigned {
    autoresize_none = 0,
    autoresize_min_x_margin = 1,
    autoresize_width = 2,
    autoresize_max_x_margin = 4,
    autoresize_min_y_margin = 8,
    autoresize_height = 16,
    autoresize_max_y_margin = 32,
};

enum class constraint_attribute { min_x, mid_x, max_x, width, min_y, mid_y, max_y, height };

// attribute = source's source_attribute × scale + offset. The source is the
// literal name "superlayer" (the superlayer's bounds) or a sibling's name (its
// frame). Subclasses may carry more (an identifier), the solver ignores it.
class constraint {
  public:
    constraint(constraint_attribute attribute, std::string source_name,
               constraint_attribute source_attribute, double scale = 1.0, double offset = 0.0)
        : attribute_(attribute),
          source_name_(std::move(source_name)),
          source_attribute_(source_attribute),
          scale_(scale),
          offset_(offset) {}
    virtual ~constraint() = default;

    constraint_attribute attribute() const { return attribute_; }
    const std::string& source_name() const { return source_name_; }
    constraint_attribute source_attribute() const { return source_attribute_; }
    double scale() const { return scale_; }
    double offset() const { return offset_; }

  private:
    constraint_attribute attribute_;
    std::string source_name_;
    constraint_attribute source_attribute_;
    double scale_;
    double offset_;
};
using constraint_ptr = std::shared_ptr<const constraint>;

// What a layer says when a property is about to change.
enum class action_answer { search_on, refuse };

// The values the renderer shows: the model with running animations applied.
struct presented_values {
    point position;
    rect bounds;
    double opacity = 1.0;
    std::optional<color> background;
    double transform_scale = 1.0;
};

class layer : public std::enable_shared_from_this<layer> {
  public:
    layer();
    virtual ~layer();
    layer(const layer&) = delete;
    layer& operator=(const layer&) = delete;

    // Tree.
    layer* superlayer() const { return superlayer_; }
    const std::vector<layer_ptr>& sublayers() const { return sublayers_; }
    // Takes the layer out of any other superlayer first; an index past the end appends.
    void add_sublayer(const layer_ptr& child);
    void insert_sublayer(const layer_ptr& child, std::size_t index);
    void remove_from_superlayer();
    void remove_all_sublayers();
    // The host of the tree's root, or null while the tree has none.
    layer_host* host() const;
    layer* root();
    bool is_descendant_of(const layer* ancestor) const;

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    // The first sublayer with this name, or null.
    layer* sublayer_named(std::string_view name) const;

    // Geometry.
    point position() const { return position_; }
    const rect& bounds() const { return bounds_; }
    rect frame() const;
    void set_position(point p);
    void set_bounds(const rect& b);
    // Views that lay out their own content when resized override it.
    virtual void set_frame(const rect& f);
    unsigned autoresizing_mask() const { return autoresizing_mask_; }
    void set_autoresizing_mask(unsigned mask) { autoresizing_mask_ = mask; }

    // Converts a point between this layer's coordinates and another layer's of
    // the same tree (null: the coordinates the root's frame is given in).
    point convert_to(point p, const layer* other) const;
    point convert_from(point p, const layer* other) const;
    // A point in the superlayer's coordinates; returns the topmost visible
    // layer that contains it, on model geometry. A masking layer hides what
    // lies outside its bounds; hidden layers and their sublayers are skipped.
    layer* hit_test(point p);
    // A layer that only paints (a tint over its siblings) lets pointer events
    // through to what lies under it; so do its sublayers.
    bool takes_hits() const { return takes_hits_; }
    void set_takes_hits(bool takes) { takes_hits_ = takes; }
    // Whether the point (own coordinates) is inside the bounds.
    virtual bool contains(point p) const { return bounds_.contains(p); }

    // Appearance.
    bool hidden() const { return hidden_; }
    void set_hidden(bool hidden);
    double opacity() const { return opacity_; }
    void set_opacity(double opacity);
    // Scales the layer and its sublayers about the layer's centre when they
    // are painted ("transform.scale"); geometry, hit tests and layout keep
    // the unscaled frame.
    double transform_scale() const { return transform_scale_; }
    void set_transform_scale(double scale);
    const std::optional<color>& background() const { return background_; }
    void set_background(std::optional<color> background);
    double corner_radius() const { return corner_radius_; }
    void set_corner_radius(double radius);
    bool masks_to_bounds() const { return masks_to_bounds_; }
    void set_masks_to_bounds(bool masks);
    // A line of this width inside the (rounded) bounds, painted over the
    // layer's contents and sublayers.
    double border_width() const { return border_width_; }
    const color& border_color() const { return border_color_; }
    void set_border(double width, color line);
    // An image drawn scaled to fill the bounds.
    const std::shared_ptr<const image>& contents() const { return contents_; }
    void set_contents(std::shared_ptr<const image> contents);
    double contents_scale() const { return contents_scale_; }
    void set_contents_scale(double scale);

    // Content drawn by the layer itself (text). The renderer caches it as a
    // surface until set_needs_display() or a change of size or scale.
    virtual bool draws_content() const { return false; }
    // Draws into `cr`, whose user space is the layer's bounds size at (0, 0).
    virtual void draw(cairo_t* cr, const size& area) const {}
    void set_needs_display();

    // Layout.
    const std::vector<constraint_ptr>& constraints() const { return constraints_; }
    void add_constraint(constraint_ptr c);
    void set_constraints(std::vector<constraint_ptr> list);
    // The only layout manager is the constraint solver; with it the layer
    // places its sublayers by their constraints in layout_sublayers().
    bool has_layout_manager() const { return has_layout_manager_; }
    void set_has_layout_manager(bool has);
    void set_needs_layout();
    bool needs_layout() const { return needs_layout_; }
    // Lays out this layer (when marked) and every marked layer below it.
    void layout_if_needed();
    // Places the sublayers; the base solves their constraints when the layer
    // has a layout manager. Subclasses place rows and cells here.
    virtual void layout_sublayers();

    // Runs after every change of the bounds (origin or size). The id removes it.
    std::size_t add_bounds_listener(std::function<void()> listener);
    void remove_bounds_listener(std::size_t id);

    // Implicit actions.
    virtual action_answer action_for_key(std::string_view key) { return action_answer::search_on; }
    const std::set<std::string, std::less<>>& refused_actions() const { return refused_actions_; }
    void set_refused_actions(std::set<std::string, std::less<>> keys) {
        refused_actions_ = std::move(keys);
    }

    // Animations, keyed; adding under a used key replaces (and so ends) the old one.
    void add_animation(const animation& a, const std::string& key);
    void remove_animation(const std::string& key);
    void remove_all_animations();
    std::vector<std::string> animation_keys() const;
    bool has_animations() const { return !animations_.empty(); }

    // Model values with the running animations applied at the host's time.
    presented_values presented() const;

  protected:
    // Derived layers call this when something they draw changed.
    void invalidate();

  private:
    friend class layer_host;
    friend class renderer;

    struct running_animation {
        std::string key;
        animation anim;
        double begin = 0.0;
        std::vector<std::shared_ptr<detail::completion_group>> groups;
    };
    struct draw_cache {
        cairo_surface_t* surface = nullptr;
        std::uint64_t generation = 0;
        struct size area;
        double scale = 0.0;
        void reset();
        ~draw_cache() { reset(); }
    };

    void attach_child(const layer_ptr& child, std::size_t index);
    void detach_from_tree();
    void geometry_changed(bool size_changed);
    void bounds_changed(const struct size& old_size);
    void autoresize(const struct size& old_super_size, const struct size& new_super_size);
    void animate_change(const char* key, animatable_value from, animatable_value to);
    void register_animation(running_animation r, layer_host* h);
    // Ends animations that ran their time; true while some still run.
    bool advance_animations(double now);
    void end_animation(running_animation& r);
    // The screen area (root coordinates) this layer and its unmasked
    // sublayers cover, clipped by masking ancestors, on presented geometry.
    rect screen_extent() const;
    rect visual_extent() const;
    void propagate_layout_flag();
    // The host when changes of this layer may animate now, else null.
    layer_host* animating_host() const;
    void stamp_attached();

    layer* superlayer_ = nullptr;
    layer_host* host_ = nullptr;  // set on the root only
    std::vector<layer_ptr> sublayers_;
    std::string name_;
    point position_;
    rect bounds_;
    unsigned autoresizing_mask_ = autoresize_none;
    bool hidden_ = false;
    bool takes_hits_ = true;
    double opacity_ = 1.0;
    double transform_scale_ = 1.0;
    std::optional<color> background_;
    double corner_radius_ = 0.0;
    bool masks_to_bounds_ = false;
    double border_width_ = 0.0;
    color border_color_;
    std::shared_ptr<const image> contents_;
    double contents_scale_ = 1.0;
    std::uint64_t display_generation_ = 0;
    mutable draw_cache cache_;

    std::vector<constraint_ptr> constraints_;
    bool has_layout_manager_ = false;
    bool needs_layout_ = false;
    bool subtree_needs_layout_ = false;
    bool in_layout_ = false;

    std::vector<std::pair<std::size_t, std::function<void()>>> bounds_listeners_;
    std::size_t next_listener_id_ = 1;

    std::set<std::string, std::less<>> refused_actions_;
    std::vector<running_animation> animations_;
    // The host and frame in which this layer's area was last marked, so that
    // repeated changes within one frame mark once.
    const layer_host* pending_host_ = nullptr;
    std::uint64_t pending_serial_ = 0;
    // The host frame in which this layer joined its tree: a layer shown in no
    // frame yet has nothing on screen to animate from.
    const layer_host* attached_host_ = nullptr;
    std::uint64_t attached_serial_ = 0;
    rect last_animated_extent_;
};

}  // namespace platform
