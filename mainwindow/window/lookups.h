// The application-wide look-ups of windows and controllers. A controller is
// found from the widget that has the keyboard focus: the focused widget and
// its ancestors up to the window are tried in turn, and the first one that is
// the root widget of a mapped controller of the asked kind wins. The active
// window is asked first, then the main window.
//
// The windows come from a registry (GTK's application windows in the
// program, a fake in tests), so the rules work on plain values. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

// Any controller that can be found by its root widget.
class VKOResponder {
  public:
    virtual ~VKOResponder() = default;
};

struct VKOWindowHandle {
    const void* window = nullptr;
    bool visible = false;
    // The focused widget first, then its ancestors, the window last.
    std::vector<const void*> focus_chain;
};

class VKOWindowRegistry {
  public:
    virtual ~VKOWindowRegistry() = default;
    // The application's windows in its own order.
    virtual std::vector<VKOWindowHandle> windows() const = 0;
    // The window with the keyboard focus, and the main window.
    virtual const void* active_window() const = 0;
    virtual const void* main_window() const = 0;
};

class VKOLookups {
  public:
    static void set_registry(std::shared_ptr<VKOWindowRegistry> registry);
    static std::shared_ptr<VKOWindowRegistry> registry();

    // The controller whose root widget is `root`, until it goes away.
    static void map_controller(const void* root, std::weak_ptr<VKOResponder> controller);
    static void unmap_controller(const void* root);
    static std::shared_ptr<VKOResponder> controller_for(const void* root);

    // The focus chain of the active window, else of the main window; empty
    // when there is neither.
    static std::vector<const void*> responder_chain();

    template <class C>
    static std::shared_ptr<C> first_responder_of_class() {
        for (const void* widget : responder_chain())
            if (auto c = std::dynamic_pointer_cast<C>(controller_for(widget))) return c;
        return nullptr;
    }

    static std::vector<VKOWindowHandle> visible_windows();
    // Linux has no status-bar window: every window.
    static std::vector<VKOWindowHandle> windows_without_status_bar();

    // The visible windows whose root is a controller of the kind (composers).
    template <class C>
    static std::vector<std::shared_ptr<C>> visible_controllers() {
        std::vector<std::shared_ptr<C>> found;
        for (const auto& w : visible_windows())
            if (auto c = std::dynamic_pointer_cast<C>(controller_for(w.window))) found.push_back(c);
        return found;
    }
};
