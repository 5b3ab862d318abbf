// LMNView: the base of every toolkit layer. It knows the host that shows its
// tree (weakly), follows the appearance and the host's scale, refuses
// implicit animations when asked, and answers the event hooks that the
// hosting controller (toolkit/controllers) asks up the superlayer chain.
//
// Views are built through LMNView::make<T>(…): the constructor resets the
// fields, then setup_layer() runs through the virtual table, then the class's
// own set-up (init_view(), which each class extends after calling its base).
//
// Attaching a child (attach_subview): the child takes the parent's host, runs
// set_host_view with it, refreshes its scale and appearance, and only then
// becomes a sublayer; its constraints come after.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/layer/event.h"
#include "platform/layer/layer.h"
#include "platform/layer/layer_host.h"
#include "platform/layer/menu.h"

class LMNView;
using LMNViewPtr = std::shared_ptr<LMNView>;

// One routed event: the host it arrived on and the input event. The events
// sent to mouse_entered, mouse_exited and touch_moved carry no input event.
struct LMNEvent {
    platform::layer_host* view = nullptr;
    std::optional<platform::event> ns_event;

    // The event's location in a layer's own coordinates.
    platform::point location_in(const platform::layer& l) const;
};

class LMNView : public platform::layer {
  public:
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        auto view = std::make_shared<T>(std::forward<Args>(args)...);
        view->setup_layer();
        view->init_view();
        return view;
    }

    ~LMNView() override;

    bool dark_mode = false;
    bool disable_implicit_animation = false;
    bool my_first_responder = false;
    bool my_is_dragging = false;
    bool my_mouse_is_over = false;
    std::weak_ptr<platform::layer_host> nsview;
    bool registered_bound_listener = false;

    virtual void setup_layer();
    // The class's own set-up after setup_layer; overrides call their base first.
    virtual void init_view() {}
    virtual void disable_implicit_actions();
    virtual void refresh_dark_mode();
    virtual void dark_mode_changed() {}
    virtual bool is_dark_mode() const;
    // Every LMNView below this one, depth first, each before its descendants.
    std::vector<LMNViewPtr> all_subviews() const;
    virtual void set_host_view(const std::shared_ptr<platform::layer_host>& host);
    virtual void refresh_scale();

    // Event hooks: questions (false by default) and handlers (empty).
    virtual bool accepts_first_responder(const LMNEvent&) { return false; }
    virtual bool accepts_scroll_wheel(const LMNEvent&) { return false; }
    virtual bool accepts_mouse_down(const LMNEvent& e) { return accepts_drag(e); }
    virtual bool accepts_menu(const LMNEvent&) { return false; }
    virtual bool accepts_keys(const LMNEvent&) { return false; }
    virtual bool accepts_drag(const LMNEvent&) { return false; }
    virtual void begin_drag(const LMNEvent&) { my_is_dragging = true; }
    virtual void end_drag(const LMNEvent&) { my_is_dragging = false; }
    virtual bool accepts_mouse_over(const LMNEvent&) { return false; }
    virtual bool accepts_touch(const LMNEvent&) { return false; }
    virtual bool touch_moved(const LMNEvent&) { return false; }
    virtual void scroll_wheel(const LMNEvent&) {}
    virtual void mouse_down(const LMNEvent&) {}
    virtual std::optional<platform::menu> menu_for_event(const LMNEvent&) { return std::nullopt; }
    virtual void right_mouse_up(const LMNEvent&) {}
    virtual void mouse_dragged(const LMNEvent&) {}
    virtual void mouse_up(const LMNEvent&) {}
    virtual void mouse_entered(const LMNEvent&) {}
    virtual void mouse_exited(const LMNEvent&) {}
    // True when handled; false lets the window's own key handling run.
    virtual bool key_down(const LMNEvent&) { return false; }
    // Runs after every bounds change once register_bounds_listener() ran.
    virtual void bounds_changed() {}

    // Refuses every action during a live resize of the host, or always when
    // disable_implicit_animation is set.
    platform::action_answer action_for_key(std::string_view key) override;

    // The attach sequence above; an index past the end (or none) appends.
    void attach_subview(const LMNViewPtr& child, std::optional<std::size_t> index = std::nullopt);

  protected:
    // Registers bounds_changed() once.
    void register_bounds_listener();

  private:
    std::size_t bounds_listener_id_ = 0;
};

// The root of a hosted tree: resizes with its host, never animates.
class LMNHostView : public LMNView {
  public:
    void setup_layer() override;
};

// The children of a layer that count as views: all sublayers when every one is
// an LMNView, none when any one is not.
std::vector<LMNViewPtr> lmn_children(const platform::layer& l);
