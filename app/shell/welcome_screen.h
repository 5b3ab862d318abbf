// The add flow's windows: "continue in your browser" with Cancel while the
// browser sign-in runs, and the welcome screen of a new account (the
// product's icon and name, "GO", and the two licence links). The welcome
// screen is 600 × 600, modal over the application's windows, and opens one
// second after it is asked for.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <set>

#include "google/account_services.h"

// The welcome screen's window; logs its end.
class VKONewsLetterWindow : public Gtk::Window {
  public:
    VKONewsLetterWindow();
    ~VKONewsLetterWindow() override;
};

class VKOAddAccountViewController : public VKOAddAccountViewControllerProtocol {
  public:
    static constexpr int preferred_content_size = 600;

    VKOAddAccountViewController();

    // The screen; made on first use.
    Gtk::Widget& view();
    // Whether the background ends in faint white (dark appearance) or white.
    bool dark_mode = false;

    // GO: answers push and newsletter (both off: the screen offers neither),
    // then closes the window. Later calls do nothing.
    void go_on();
    void privacy_policy();
    void term_of_service();

    // The window the screen is shown in (set by the presenter).
    std::unique_ptr<VKONewsLetterWindow> window;

  private:
    void build();

    bool answered_ = false;
    Gtk::Fixed root_;
    Gtk::DrawingArea background_;
    Gtk::Picture icon_;
    Gtk::Label title_;
    Gtk::Button go_;
    Gtk::Button privacy_;
    Gtk::Button terms_;
    bool built_ = false;
};

// Made by the shell and handed down the start-up chain and the accounts
// pane. Keeps each shown window until it has closed.
class VKOAddAccountCreateViewController
    : public VKOAddAccountCreateViewControllerProtocol,
      public std::enable_shared_from_this<VKOAddAccountCreateViewController> {
  public:
    explicit VKOAddAccountCreateViewController(Glib::RefPtr<Gtk::Application> application);

    std::function<void()> show_sign_in_wait(std::function<void()> cancel) override;
    std::shared_ptr<VKOAddAccountViewControllerProtocol> create_view_controller(
        std::shared_ptr<VKOAccountShadow> account_shadow,
        std::weak_ptr<VKOAddAccountResultViewControllerProtocol> delegate) override;
    void present_controller(
        const std::shared_ptr<VKOAddAccountViewControllerProtocol>& controller) override;

  private:
    Gtk::Window* parent_window() const;
    void keep_until_hidden(Gtk::Window& window, std::shared_ptr<void> owner);

    Glib::RefPtr<Gtk::Application> application_;
    std::set<std::shared_ptr<void>> shown_;
};
