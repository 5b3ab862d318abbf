/*
 * Routes a host's input events to views in a layer tree. Most handlers hit-test the event's
 * location, then climb from the hit view until one accepts that kind of event. Presses, drags and
 * hovers are remembered as shared pointers, so later events go to the remembered view without a
 * new search. Keys skip the hit test and go to the first responder, which presses and touches
 * choose. load_view must run first, since without a host layer nothing can be hit.
 */
#include "toolkit/controllers/lmn_ns_view_controller.h"

namespace {

// Null for a null pointer or a plain layer. Taking a shared pointer here keeps the view alive
// while its hooks run.
LMNViewPtr as_view(platform::layer* l) {
    auto* view = dynamic_cast<LMNView*>(l);
    if (!view) return nullptr;
    return std::static_pointer_cast<LMNView>(view->shared_from_this());
}

// The first view from `start` up to the root whose predicate answers true;
// plain layers are skipped.
template <class Predicate>
LMNViewPtr walk_up(platform::layer* start, Predicate&& accepts) {
    // The innermost view is asked first and the climb ends at the first yes, so views above it are
    // not asked at all.
    for (platform::layer* l = start; l; l = l->superlayer()) {
        if (auto view = as_view(l); view && accepts(*view)) return view;
    }
    return nullptr;
}

}  // namespace

// The old flag is cleared before the new one is set, so passing the current responder again leaves
// its flag true. Null just clears the responder.
void LMNNSViewController::set_my_first_responder(LMNViewPtr view) {
    if (my_first_responder_) my_first_responder_->my_first_responder = false;
    my_first_responder_ = std::move(view);
    if (my_first_responder_) my_first_responder_->my_first_responder = true;
}

// The host must not be null. host_ is stored first because view_did_load reads the appearance
// through it, and the root is in place by then so that an override can already use the tree.
void LMNNSViewController::load_view(const std::shared_ptr<platform::layer_host>& host) {
    host_ = host;
    my_host_layer = LMNView::make<LMNHostView>();
    my_host_layer->nsview = host;
    my_host_layer->set_host_view(host);
    my_host_layer->set_contents_scale(host->window_scale().value_or(2.0));
    my_host_layer->dark_mode = my_host_layer->is_dark_mode();
    host->set_root(my_host_layer);
    view_did_load();
}

void LMNNSViewController::view_did_load() {
    dark_mode = check_dark_mode();
    dark_mode_changed();
}

bool LMNNSViewController::check_dark_mode() const {
    auto host = host_.lock();
    return (host ? host->appearance() : platform::current_appearance()) ==
           platform::appearance::dark;
}

// The controller's own flag and hook come first, then the views. Before load_view there is no host
// layer, and only the controller is updated.
void LMNNSViewController::update_dark_mode() {
    dark_mode = check_dark_mode();
    dark_mode_changed();
    if (!my_host_layer) return;
    my_host_layer->dark_mode = my_host_layer->is_dark_mode();
    for (const auto& view : my_host_layer->all_subviews()) view->refresh_dark_mode();
}

LMNEvent LMNNSViewController::make_event(const platform::event& e) const {
    return LMNEvent{host_.lock().get(), e};
}

// Carries the host but no platform event, so hooks given it, such as enter, exit and touch_moved,
// have no location to read.
LMNEvent LMNNSViewController::make_bare_event() const {
    return LMNEvent{host_.lock().get(), std::nullopt};
}

LMNViewPtr LMNNSViewController::hit_layer(const platform::event& e) {
    if (!my_host_layer) return nullptr;
    platform::layer* hit = my_host_layer->hit_test(e.location);
    if (!hit) return nullptr;
    return walk_up(hit, [](LMNView&) { return true; });
}

// The first view that accepts a menu decides: whatever it returns is final, and views above it are
// not tried.
std::optional<platform::menu> LMNNSViewController::context_menu(const platform::event& e) {
    auto target = hit_layer(e);
    if (!target) return std::nullopt;
    auto event = make_event(e);
    auto view = walk_up(target.get(), [&](LMNView& v) { return v.accepts_menu(event); });
    if (!view) return std::nullopt;
    return view->menu_for_event(event);
}

// Only a right press that showed a menu or a key the responder handled can answer true. Mouse,
// scroll and touch events report false even when a view took them.
bool LMNNSViewController::handle_event(const platform::event& e) {
    using platform::event_type;
    switch (e.type) {
        case event_type::mouse_down:
            mouse_down(e);
            return false;
        case event_type::mouse_dragged:
            mouse_dragged(e);
            return false;
        case event_type::mouse_up:
            mouse_up(e);
            return false;
        case event_type::right_mouse_down:
            return right_mouse_down(e);
        case event_type::right_mouse_up:
            right_mouse_up(e);
            return false;
        case event_type::mouse_moved:
            mouse_moved(e);
            return false;
        case event_type::mouse_entered:
            mouse_entered(e);
            return false;
        case event_type::mouse_exited:
            mouse_exited(e);
            return false;
        case event_type::scroll_wheel:
            scroll_wheel(e);
            return false;
        case event_type::key_down:
            return key_down(e);
        case event_type::key_up:
            return key_up(e);
        case event_type::flags_changed:
            flags_changed(e);
            return false;
        case event_type::touches_began:
            touches_began(e);
            return false;
        case event_type::touches_moved:
            touches_moved(e);
            return false;
        case event_type::touches_ended:
            touches_ended(e);
            return false;
    }
    return false;
}

// When no view on the way up accepts, the present responder stays, so a press on an indifferent
// area does not take the keys away.
void LMNNSViewController::take_first_responder(const LMNViewPtr& hit, const LMNEvent& e) {
    auto responder = walk_up(hit.get(), [&](LMNView& v) { return v.accepts_first_responder(e); });
    if (responder && responder != my_first_responder_) set_my_first_responder(responder);
}

void LMNNSViewController::mouse_down(const platform::event& e) {
    auto hit = hit_layer(e);
    if (!hit) return;
    auto event = make_event(e);
    take_first_responder(hit, event);
    auto target = walk_up(hit.get(), [&](LMNView& v) { return v.accepts_mouse_down(event); });
    // Stored even when null, so that a press nobody took cannot leave an earlier view waiting for
    // the release.
    my_mouse_down = target;
    if (!target) return;
    // A draggable view gets begin_drag before mouse_down, and on release end_drag before mouse_up.
    if (target->accepts_drag(event)) {
        my_dragging = target;
        target->begin_drag(event);
    }
    target->mouse_down(event);
}

// No hit test: the drag stays with the view that began it, wherever the pointer goes. A pressed
// view that refused the drag hears nothing until the release.
void LMNNSViewController::mouse_dragged(const platform::event& e) {
    if (my_dragging) my_dragging->mouse_dragged(make_event(e));
}

void LMNNSViewController::mouse_up(const platform::event& e) {
    auto event = make_event(e);
    if (my_dragging) {
        // The routing state is cleared before the hooks run, so a hook that causes further events
        // finds no drag pending; the local keeps the view alive through both calls.
        auto dragged = std::move(my_dragging);
        my_dragging = nullptr;
        my_mouse_down = nullptr;
        dragged->end_drag(event);
        dragged->mouse_up(event);
    } else if (my_mouse_down) {
        auto pressed = std::move(my_mouse_down);
        my_mouse_down = nullptr;
        pressed->mouse_up(event);
    }
}

// Without a menu, or when the host is gone or cannot show it, the press falls through and the
// accepting view is remembered for right_mouse_up. Right presses ask the same accepts_mouse_down
// question as left ones.
bool LMNNSViewController::right_mouse_down(const platform::event& e) {
    if (auto menu = context_menu(e)) {
        auto host = host_.lock();
        if (host && host->pop_up_menu(*menu, e.location, {})) return true;
    }
    auto hit = hit_layer(e);
    if (!hit) return false;
    auto event = make_event(e);
    my_right_mouse_down =
        walk_up(hit.get(), [&](LMNView& v) { return v.accepts_mouse_down(event); });
    return false;
}

void LMNNSViewController::right_mouse_up(const platform::event& e) {
    if (auto pressed = std::move(my_right_mouse_down)) {
        my_right_mouse_down = nullptr;
        pressed->right_mouse_up(make_event(e));
    }
}

void LMNNSViewController::mouse_moved(const platform::event& e) {
    auto hit = hit_layer(e);
    if (!hit) {
        mouse_exited(e);
        return;
    }
    auto event = make_event(e);
    auto over = walk_up(hit.get(), [&](LMNView& v) { return v.accepts_mouse_over(event); });
    if (!over) {
        mouse_exited(e);
        return;
    }
    // Moves within the same view end here, so enter and exit fire only on a change. Going from
    // view A to view B, A is left first, because mouse_exited works on my_mouse_over and must run
    // before B replaces it.
    if (over == my_mouse_over) return;
    mouse_exited(e);
    my_mouse_over = over;
    mouse_entered(e);
}

void LMNNSViewController::mouse_entered(const platform::event&) {
    if (!my_mouse_over) return;
    my_mouse_over->my_mouse_is_over = true;
    my_mouse_over->mouse_entered(make_bare_event());
}

// Clears the hovered view, so repeated calls, as when the pointer moves over empty space, send one
// exit only.
void LMNNSViewController::mouse_exited(const platform::event&) {
    if (!my_mouse_over) return;
    auto leaving = std::move(my_mouse_over);
    my_mouse_over = nullptr;
    leaving->my_mouse_is_over = false;
    leaving->mouse_exited(make_bare_event());
}

void LMNNSViewController::scroll_wheel(const platform::event& e) {
    auto hit = hit_layer(e);
    if (!hit) return;
    auto event = make_event(e);
    if (auto target =
            walk_up(hit.get(), [&](LMNView& v) { return v.accepts_scroll_wheel(event); })) {
        target->scroll_wheel(event);
    }
}

// The shared pointer keeps a removed view alive, so its being set does not show that it is still
// in the tree; the ancestry has to be checked.
void LMNNSViewController::drop_stray_first_responder() {
    if (my_first_responder_ && my_host_layer &&
        !my_first_responder_->is_descendant_of(my_host_layer.get())) {
        set_my_first_responder(nullptr);
    }
}

bool LMNNSViewController::key_down(const platform::event& e) {
    drop_stray_first_responder();
    if (!my_first_responder_) return false;
    auto event = make_event(e);
    // The copy keeps the responder alive should its key_down change or clear the first responder.
    auto responder = my_first_responder_;
    return responder->accepts_keys(event) && responder->key_down(event);
}

bool LMNNSViewController::key_up(const platform::event&) {
    drop_stray_first_responder();
    return false;
}

void LMNNSViewController::flags_changed(const platform::event& e) {
    drop_stray_first_responder();
    if (my_first_responder_) my_first_responder_->accepts_keys(make_event(e));
}

void LMNNSViewController::touches_began(const platform::event& e) {
    auto hit = hit_layer(e);
    if (!hit) return;
    auto event = make_event(e);
    take_first_responder(hit, event);
    if (auto target = walk_up(hit.get(), [&](LMNView& v) { return v.accepts_touch(event); })) {
        my_touch_dragging = target;
    }
}

void LMNNSViewController::touches_moved(const platform::event&) {
    if (my_touch_dragging) my_touch_dragging->touch_moved(make_bare_event());
}

void LMNNSViewController::touches_ended(const platform::event& e) {
    // A touch that dragged drops the pending press without a mouse_up, so it does not end as a
    // click. Otherwise the pressed view gets its release here, and clearing it stops a following
    // mouse_up from delivering a second one.
    if (my_touch_dragging) {
        my_touch_dragging = nullptr;
        my_mouse_down = nullptr;
    } else if (auto pressed = std::move(my_mouse_down)) {
        my_mouse_down = nullptr;
        pressed->mouse_up(make_event(e));
    }
}

void LMNViewControllerView::dark_mode_changed() {
    if (auto owner = controller.lock()) owner->dark_mode_changed(dark_mode);
}

// view_ is stored only after view_did_load returns, so that hook must use its argument: calling
// view() from inside it would find nothing stored and start building again.
std::shared_ptr<LMNViewControllerView> LMNViewController::view() {
    if (!view_) {
        auto made = LMNView::make<LMNViewControllerView>();
        made->controller = weak_from_this();
        view_did_load(*made);
        view_ = std::move(made);
    }
    return view_;
}
