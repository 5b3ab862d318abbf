/*
 * Carries the host, scale and appearance down a tree of views and gathers that tree again for its
 * callers. attach_subview starts the descent for a new child and set_host_view continues it
 * through lmn_children, giving each view its host before refresh_scale reads the scale and
 * appearance from it. Without a live host, both fall back to defaults.
 */
#include "toolkit/layers/lmn_view.h"

platform::point LMNEvent::location_in(const platform::layer& l) const {
    return l.convert_from(ns_event ? ns_event->location : platform::point{}, nullptr);
}

LMNView::~LMNView() {
    if (registered_bound_listener) {
        // The listener holds a bare this, so it has to be gone before the object is.
        remove_bounds_listener(bounds_listener_id_);
        registered_bound_listener = false;
    }
}

void LMNView::setup_layer() {
    set_masks_to_bounds(true);
    set_contents_scale(2.0);
}

void LMNView::disable_implicit_actions() {
    disable_implicit_animation = true;
    remove_all_animations();
    set_refused_actions({"onOrderIn", "onOrderOut", "sublayers", "contents", "bounds"});
}

void LMNView::refresh_dark_mode() {
    dark_mode = is_dark_mode();
    dark_mode_changed();
}

bool LMNView::is_dark_mode() const {
    if (auto host = nsview.lock()) return host->appearance() == platform::appearance::dark;
    return platform::current_appearance() == platform::appearance::dark;
}

std::vector<LMNViewPtr> lmn_children(const platform::layer& l) {
    std::vector<LMNViewPtr> views;
    for (const auto& sub : l.sublayers()) {
        auto view = std::dynamic_pointer_cast<LMNView>(sub);
        // One foreign sublayer empties the whole answer, so all_subviews and set_host_view go no
        // deeper at such a layer.
        if (!view) return {};
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<LMNViewPtr> LMNView::all_subviews() const {
    std::vector<LMNViewPtr> result;
    for (const auto& child : lmn_children(*this)) {
        result.push_back(child);
        auto below = child->all_subviews();
        result.insert(result.end(), below.begin(), below.end());
    }
    return result;
}

void LMNView::set_host_view(const std::shared_ptr<platform::layer_host>& host) {
    // A null host ends the walk here, leaving the hosts of the views below as they were.
    if (!host) return;
    for (const auto& child : lmn_children(*this)) {
        child->nsview = host;
        // The recursion comes before the child's own refresh, so the deepest views are refreshed
        // first.
        child->set_host_view(child->nsview.lock());
        child->refresh_scale();
    }
}

void LMNView::refresh_scale() {
    auto host = nsview.lock();
    // The scale is 2.0 both without a host and with a host that has no window scale to report.
    set_contents_scale(host ? host->window_scale().value_or(2.0) : 2.0);
    dark_mode = is_dark_mode();
    dark_mode_changed();
}

platform::action_answer LMNView::action_for_key(std::string_view) {
    if (auto host = nsview.lock(); host && host->in_live_resize())
        return platform::action_answer::refuse;
    if (disable_implicit_animation) return platform::action_answer::refuse;
    return platform::action_answer::search_on;
}

void LMNView::attach_subview(const LMNViewPtr& child, std::optional<std::size_t> index) {
    // set_host_view reaches only the views below the child, so the child's own host is set here.
    child->nsview = nsview;
    child->set_host_view(child->nsview.lock());
    child->refresh_scale();
    insert_sublayer(child, index.value_or(sublayers().size()));
}

void LMNView::register_bounds_listener() {
    if (registered_bound_listener) return;
    // Repeated calls stop at this flag, so one bounds change does not call bounds_changed() twice.
    registered_bound_listener = true;
    bounds_listener_id_ = add_bounds_listener([this] { bounds_changed(); });
}

void LMNHostView::setup_layer() {
    set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    set_masks_to_bounds(true);
    set_contents_scale(2.0);
    disable_implicit_animation = true;
}
