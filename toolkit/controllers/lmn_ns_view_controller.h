// LMNNSViewController: owns one tree of layer views in a host and turns every
// input event of that host into one hook call on one view. It hit-tests the
// tree, asks the views' questions up the superlayer chain from the hit layer
// and keeps the routing state: the layer first responder (keys), the view
// that took the last press, the one being dragged, the hovered one.
//
// Keys: a key counts as handled only when the first responder's key_down
// says so; all else goes on to the window's shortcuts. A first responder
// that left the tree is cleared before it could take a key. A right press
// first asks context_menu; a menu shown swallows the press.
#pragma once

#include <memory>
#include <optional>

#include "platform/layer/event_receiver.h"
#include "platform/layer/layer_host.h"
#include "toolkit/layers/lmn_view.h"

class LMNNSViewController : public platform::event_receiver,
                            public std::enable_shared_from_this<LMNNSViewController> {
  public:
    virtual ~LMNNSViewController() = default;

    bool dark_mode = false;
    std::shared_ptr<LMNHostView> my_host_layer;
    LMNViewPtr my_mouse_over;
    LMNViewPtr my_dragging;
    LMNViewPtr my_touch_dragging;
    LMNViewPtr my_mouse_down;
    LMNViewPtr my_right_mouse_down;

    const LMNViewPtr& my_first_responder() const { return my_first_responder_; }
    // Moves the responder flag from the old view to the new one.
    void set_my_first_responder(LMNViewPtr view);

    // Builds the host layer as the root of `host`'s tree, then view_did_load.
    void load_view(const std::shared_ptr<platform::layer_host>& host);
    std::shared_ptr<platform::layer_host> view() const { return host_.lock(); }
    virtual void view_did_load();

    virtual void update_dark_mode();
    virtual void dark_mode_changed() {}
    virtual bool check_dark_mode() const;
    virtual std::optional<platform::menu> context_menu(const platform::event& e);
    // The nearest view at or above the layer under the event's location.
    virtual LMNViewPtr hit_layer(const platform::event& e);

    bool handle_event(const platform::event& e) override;
    void appearance_changed() override { update_dark_mode(); }

    void mouse_down(const platform::event& e);
    void mouse_dragged(const platform::event& e);
    void mouse_up(const platform::event& e);
    // True when a context menu took the press.
    bool right_mouse_down(const platform::event& e);
    void right_mouse_up(const platform::event& e);
    void mouse_moved(const platform::event& e);
    void mouse_entered(const platform::event& e);
    void mouse_exited(const platform::event& e);
    void scroll_wheel(const platform::event& e);
    bool key_down(const platform::event& e);
    bool key_up(const platform::event& e);
    void flags_changed(const platform::event& e);
    void touches_began(const platform::event& e);
    void touches_moved(const platform::event& e);
    void touches_ended(const platform::event& e);

  private:
    LMNEvent make_event(const platform::event& e) const;
    LMNEvent make_bare_event() const;
    void drop_stray_first_responder();
    void take_first_responder(const LMNViewPtr& hit, const LMNEvent& e);

    std::weak_ptr<platform::layer_host> host_;
    LMNViewPtr my_first_responder_;
};

class LMNViewController;

// The layer view of an LMNViewController; tells its controller of dark mode.
class LMNViewControllerView : public LMNView {
  public:
    std::weak_ptr<LMNViewController> controller;
    void dark_mode_changed() override;
};

// A small controller that owns one layer view inside a hosted tree.
class LMNViewController : public std::enable_shared_from_this<LMNViewController> {
  public:
    virtual ~LMNViewController() = default;

    std::vector<std::shared_ptr<LMNViewController>> controllers;

    // Made on first use: its controller set, view_did_load run, then stored.
    std::shared_ptr<LMNViewControllerView> view();
    void set_view(std::shared_ptr<LMNViewControllerView> v) { view_ = std::move(v); }
    virtual void view_did_load(LMNViewControllerView& view) {}
    virtual void dark_mode_changed(bool dark) {}

  private:
    std::shared_ptr<LMNViewControllerView> view_;
};
