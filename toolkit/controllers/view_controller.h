// VKOViewController: the base of the interface's GTK controllers that host
// no layer tree (table screens, secondary windows' screens, panes). One life
// cycle for all: the root view is made on first use, `setup_interface`
// builds the views once, `update_appearance` applies colours for
// `dark_mode` then and whenever the desktop switches between light and
// dark, and `post_load_interface` walks down the explicit list of child
// controllers once the whole interface exists.
//
// `setup_interface` runs while `dark_mode` is still false; colours belong in
// `update_appearance`, which runs right after it with the real value.
//
// Main thread, except set_needs_display_async and set_spinner_visible.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "toolkit/controllers/view_controller_protocol.h"

// A controller's part in a tree of controllers: its children, in order. A
// child that does not also take part in the post-load step is passed over
// together with everything below it.
class VKOControllerNode {
  public:
    virtual ~VKOControllerNode() = default;

    const std::vector<std::shared_ptr<VKOControllerNode>>& child_view_controllers() const {
        return children_;
    }
    void add_child_view_controller(std::shared_ptr<VKOControllerNode> child) {
        children_.push_back(std::move(child));
    }

  private:
    std::vector<std::shared_ptr<VKOControllerNode>> children_;
};

// The root view's owner, told when the desktop's appearance changes.
class VKOControllerViewProtocol {
  public:
    virtual ~VKOControllerViewProtocol() = default;
    virtual void view_did_change_effective_appearance() = 0;
};

class VKOControllerDrawView;

class VKOControllerDrawViewProtocol {
  public:
    virtual ~VKOControllerDrawViewProtocol() = default;
    // Draws the view's content; `dirty` is the view's whole area.
    virtual void draw(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::Rectangle& dirty,
                      VKOControllerDrawView& view) = 0;
};

// A plain container whose children are laid out by constraints
// (platform/ui/anchoring.h) or, when none are added, stacked vertically.
class VKOView : public Gtk::Box {
  public:
    VKOView();
};

class VKOControllerView : public VKOView {
  public:
    VKOControllerView();
    ~VKOControllerView() override;

    // The class of the controller that made the view.
    std::optional<std::string> name;
    VKOControllerViewProtocol* view_controller = nullptr;

  private:
    std::size_t appearance_listener_ = 0;
};

class VKOControllerDrawView : public VKOControllerView {
  public:
    std::weak_ptr<VKOControllerDrawViewProtocol> draw_delegatex;

  protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
};

class VKOViewController : public VKOControllerNode,
                          public VKOViewControllerProtocol,
                          public VKOControllerViewProtocol {
  public:
    VKOViewController();
    ~VKOViewController() override;
    VKOViewController(const VKOViewController&) = delete;
    VKOViewController& operator=(const VKOViewController&) = delete;

    // The desktop shows the dark appearance; false until the view loads.
    bool dark_mode = false;

    virtual void setup_interface() {}
    // The base runs the step of every child that takes part, in order;
    // overrides do their own wiring and then call it.
    void post_load_interface() override;
    // Asks for the root view to be redrawn, on the main queue.
    void set_needs_display_async();
    virtual void update_appearance() {}
    virtual bool check_dark_mode() const;
    void view_did_change_effective_appearance() override;

    // The root view, loaded on first use.
    VKOControllerView& view();
    bool is_view_loaded() const { return view_ != nullptr; }

    // The class name for the log and the root view's name.
    virtual std::string description() const;

    // Notification observers that go when the controller goes.
    std::vector<platform::observer_token> observers;

  protected:
    // Makes the root view; a controller that draws its own content makes a
    // VKOControllerDrawView here.
    virtual std::unique_ptr<VKOControllerView> load_view();
    // After the view exists: setup_interface, then the first real dark_mode
    // and update_appearance.
    virtual void view_did_load();

  private:
    std::unique_ptr<VKOControllerView> view_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Shows the spinner (spinning) at once, or stops and hides it one second
// later; a later call cancels a hide still waiting. Any thread; the work
// runs on the main queue.
void set_spinner_visible(Gtk::Spinner& spinner, bool visible);
