// The main window: the menu bar, the header bar with the toolbar's items and
// the search field, and the three panes of the main view controller.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "Core/config/environment.h"
#include "mainwindow/window/main_toolbar.h"
#include "mainwindow/window/main_view_controller.h"
#include "mainwindow/window/menu_bar.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/undo_manager.h"
#include "platform/ui/notice_stack.h"

class VKOMainWindow : public Gtk::ApplicationWindow {
  public:
    VKOMainWindow(const Glib::RefPtr<Gtk::Application>& application,
                  std::optional<VKOEnvironment> environment, VKOAppMenu& menus);
    ~VKOMainWindow() override;

    VKOMainViewController& main_controller() { return *main_controller_; }
    VKOMainToolBar& toolbar() { return toolbar_; }
    VKOMenuBar& menu_bar() { return *menu_bar_; }
    // Warnings told above the panes until read: a refused send whose
    // composer is gone is told here, where it takes no one's keys.
    platform::ui::notice_stack& notices() { return *notices_; }

    // Undo and redo of the window's commands.
    std::shared_ptr<platform::undo_manager> undo_manager =
        std::make_shared<platform::undo_manager>();

  private:
    void update_appearance();

    VKOMainToolBar toolbar_;
    std::shared_ptr<VKOMainViewController> main_controller_ = VKOMainViewController::make();
    Gtk::Box content_{Gtk::Orientation::VERTICAL};
    platform::ui::notice_stack* notices_ = Gtk::make_managed<platform::ui::notice_stack>();
    std::unique_ptr<VKOMenuBar> menu_bar_;
    platform::observer_token dark_mode_observer_;
};
