// How every part of the program puts something in front of the user from any
// thread: a simple alert, a controller shown as a sheet over another or in a
// window of its own (modal or not) and taken away again, a link opened in
// the browser, an error titled with the product name.
//
// Present and dismiss take effect one second after the call, on the main
// thread, so a dismiss called after a present always finds its window. An
// alert is shown after two main-queue hops: never within the call, and after
// whatever the main queue held. A modal presentation is a modal window over
// the main window, never a nested main loop.
//
// The windows themselves come from a backend (GTK in the program, a recorder
// in tests).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Core/error/errors.h"

// A controller that can be presented: the backend shows its content.
class VKOPresentable {
  public:
    virtual ~VKOPresentable() = default;
    // The content size the controller asks for, if any (a window generator).
    virtual std::optional<std::pair<int, int>> preferred_content_size() const {
        return std::nullopt;
    }
    // Whether the controller shapes its own window (titled only, fixed).
    virtual bool is_window_generator() const { return false; }
    virtual std::string description() const { return "controller"; }
};

// One window the presenter opened for a controller.
class VKOPresentedWindow {
  public:
    virtual ~VKOPresentedWindow() = default;
    virtual void close() = 0;
};

class VKOPresenterBackend {
  public:
    virtual ~VKOPresenterBackend() = default;
    // A modal alert with one "OK" button, over the main window.
    virtual void show_alert(const std::string& title, const std::string& text) = 0;
    // The controller as a window-modal dialog over the parent's window.
    virtual void present_sheet(const std::shared_ptr<VKOPresentable>& controller,
                               const std::shared_ptr<VKOPresentable>& parent) = 0;
    // A window of its own (content size, minimum 800 × 600 unless a
    // generator); `closed` runs once when it closes, however it closes.
    virtual std::unique_ptr<VKOPresentedWindow> present_window(
        const std::shared_ptr<VKOPresentable>& controller, int width, int height, bool modal,
        std::function<void()> closed) = 0;
    // Takes away a sheet or view the presenter did not open as a window.
    virtual void dismiss_other(const std::shared_ptr<VKOPresentable>& controller) = 0;
    // The error alert: modal over the controller's window, else the window,
    // else over the main window.
    virtual void present_error(const std::string& title, const std::string& text,
                               const std::shared_ptr<VKOPresentable>& controller) = 0;
};

class VKOPresenterUtility {
  public:
    static void set_backend(std::shared_ptr<VKOPresenterBackend> backend);

    static void show_alert(const std::string& title, const std::string& text);
    static void present_controller(const std::shared_ptr<VKOPresentable>& controller,
                                   const std::shared_ptr<VKOPresentable>& parent, bool modal);
    static void dismiss_controller(const std::shared_ptr<VKOPresentable>& controller,
                                   std::function<void()> completion = nullptr);
    // Opens with the desktop's handler; with "pref_open_link_in_bg" at 1
    // without an activation token, so the browser need not come forward.
    static bool open_url(const std::string& url);

    // The controllers shown in windows of their own (main thread).
    static std::size_t window_count();
};

// The error as the user reads it: titled with the product name, its body the
// error's own text.
struct VKOPresentableError {
    std::string domain;
    int code = 0;
    std::string title;
    std::string recovery_suggestion;
};

VKOPresentableError make_presentable_error(const VKOError& error);

class VKOErrorUtility {
  public:
    // Any thread; shown later on the main thread.
    static void present_error(const VKOError& error,
                              const std::shared_ptr<VKOPresentable>& controller = nullptr);
};
