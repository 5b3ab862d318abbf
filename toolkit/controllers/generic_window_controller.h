// VKOGenericWindowController: every secondary window of the client (the
// Actions window, preferences, contacts, pop-ups). It makes the window,
// keeps its size in the user defaults under a frame key, keeps itself alive
// while the window is open and tells its owner once when the window closes.
// Windows are opened through open_window_controller.
//
// GTK cannot place windows: a stored size comes back, the stored origin is
// only carried along in the frame text "{{x, y}, {w, h}}". Main thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/frame_text.h"
#include "platform/layer/geometry.h"
#include "platform/ui/window_state.h"
#include "toolkit/controllers/view_controller.h"

class VKOGenericWindowController;

// The owner of secondary windows, told when one of them closed.
class VKOManageWindowControllerProtocol {
  public:
    virtual ~VKOManageWindowControllerProtocol() = default;
    virtual void window_controller_closed(VKOGenericWindowController& controller) = 0;
};

// A content controller that asks for a plain window of its own size.
class VKOWindowGeneratorProtocol {
  public:
    virtual ~VKOWindowGeneratorProtocol() = default;
    virtual platform::size preferred_content_size() const = 0;
};

class VKOGenericWindow : public Gtk::Window {
  public:
    VKOGenericWindow();
    ~VKOGenericWindow() override;

  private:
    // The title as last set: a closed window's toolkit object is gone by the
    // time the wrapper is destroyed, so its title can no longer be asked.
    std::string title_;
};

class VKOGenericWindowController : public std::enable_shared_from_this<VKOGenericWindowController> {
  public:
    VKOGenericWindowController() = default;
    virtual ~VKOGenericWindowController();
    VKOGenericWindowController(const VKOGenericWindowController&) = delete;
    VKOGenericWindowController& operator=(const VKOGenericWindowController&) = delete;

    std::unique_ptr<VKOWindowState> window_state;
    std::weak_ptr<VKOManageWindowControllerProtocol> pref_owner;
    std::weak_ptr<VKOWindowGeneratorProtocol> pref_generator;
    // Runs the modal loop of the application (set by whoever shows it so).
    bool modal = false;

    // Follows the window's close: the owner is told once, and the
    // controller stops keeping itself alive.
    virtual void observe_close();
    // A titled, closable, resizable window of that content size; it cannot
    // be made smaller than 800 × 600.
    virtual std::unique_ptr<Gtk::Window> make_window(platform::size content);
    virtual platform::size default_content_size() const { return {800, 600}; }
    // Runs once the controller is set up, before the window is shown.
    virtual void window_did_load() {}
    virtual std::shared_ptr<VKOViewController> make_content_view_controller() { return nullptr; }

    Gtk::Window* window() const { return window_.get(); }
    const std::shared_ptr<VKOViewController>& content_view_controller() const { return content_; }
    void show_window();
    // Closes the window, as its close button does.
    void cancel();

    // The window and its content; open_window_controller calls it.
    void set_window(std::unique_ptr<Gtk::Window> window);
    void set_content_view_controller(std::shared_ptr<VKOViewController> content);

  private:
    std::unique_ptr<Gtk::Window> window_;
    std::shared_ptr<VKOViewController> content_;
    sigc::connection observer_close_;
};

// The frame text "{{x, y}, {w, h}}" read strictly: none for any other text,
// for a number that is not finite, or for a size that is not positive.
std::optional<platform::frame_rect> parse_frame_text(std::string_view text);

// The content size a window opens at: the size stored under the key when
// its text is a sound frame, else `fallback`.
platform::size restored_content_size(const std::optional<std::string>& frame_key,
                                     platform::size fallback);

// Opens a window controller of class C for `owner`: the stored size (or the
// class's default, or the generator's own size), a kept frame when there is
// a key, the content controller, the close observer, then window_did_load.
// The caller records it and shows it.
template <class C>
std::shared_ptr<C> open_window_controller(
    const std::optional<std::string>& frame_key,
    const std::shared_ptr<VKOManageWindowControllerProtocol>& owner,
    const std::shared_ptr<VKOWindowGeneratorProtocol>& generator = nullptr);

void open_generic_window_controller(VKOGenericWindowController& controller,
                                    const std::optional<std::string>& frame_key,
                                    const std::shared_ptr<VKOManageWindowControllerProtocol>& owner,
                                    const std::shared_ptr<VKOWindowGeneratorProtocol>& generator);

template <class C>
std::shared_ptr<C> open_window_controller(
    const std::optional<std::string>& frame_key,
    const std::shared_ptr<VKOManageWindowControllerProtocol>& owner,
    const std::shared_ptr<VKOWindowGeneratorProtocol>& generator) {
    auto controller = std::make_shared<C>();
    open_generic_window_controller(*controller, frame_key, owner, generator);
    return controller;
}
