// Makes a plain test window the main window for the look-ups, as long as the
// object lives: the active and the main window, with a main view controller
// at its root, so that the window's keys act as they do in the program.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "mainwindow/window/lookups.h"
#include "mainwindow/window/pane_protocols.h"

namespace kova_test {

class main_window_role {
  public:
    explicit main_window_role(Gtk::Window& window) : window_(window) {
        VKOLookups::map_controller(window_.gobj(), controller_);
        VKOLookups::set_registry(std::make_shared<one_window>(window_));
    }
    ~main_window_role() {
        VKOLookups::set_registry(nullptr);
        VKOLookups::unmap_controller(window_.gobj());
    }
    main_window_role(const main_window_role&) = delete;
    main_window_role& operator=(const main_window_role&) = delete;

  private:
    class root final : public VKOMainViewControllerProtocol {};
    class one_window final : public VKOWindowRegistry {
      public:
        explicit one_window(Gtk::Window& w) : w_(w) {}
        std::vector<VKOWindowHandle> windows() const override {
            VKOWindowHandle h{w_.gobj(), true, {}};
            for (Gtk::Widget* f = w_.get_focus(); f && f != &w_; f = f->get_parent())
                h.focus_chain.push_back(f->gobj());
            h.focus_chain.push_back(w_.gobj());
            return {h};
        }
        const void* active_window() const override { return w_.gobj(); }
        const void* main_window() const override { return w_.gobj(); }

      private:
        Gtk::Window& w_;
    };

    Gtk::Window& window_;
    std::shared_ptr<root> controller_ = std::make_shared<root>();
};

}  // namespace kova_test
