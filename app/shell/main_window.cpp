/*
 * Builds the main window from top to bottom as menu bar, notices and panes under a toolbar title
 * bar, and keeps the toolbar in step with dark mode.
 */
#include "app/shell/main_window.h"

#include "Core/config/config.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/window/lookups.h"
#include "platform/foundation/notification_center.h"

VKOMainWindow::VKOMainWindow(const Glib::RefPtr<Gtk::Application>& application,
                             std::optional<VKOEnvironment> environment, VKOAppMenu& menus)
    : Gtk::ApplicationWindow(application), toolbar_(environment) {
    set_title(app_name());
    set_name("main_window");
    set_titlebar(toolbar_.view());
    menu_bar_ = std::make_unique<VKOMenuBar>(menus, *this);
    content_.append(menu_bar_->view());
    content_.append(*notices_);
    content_.append(main_controller_->view());
    set_child(content_);
    // Any focus inside the main window reaches its root controller.
    VKOLookups::map_controller(gobj(), main_controller_);
    // Called once by hand, since the observer reports only later changes.
    update_appearance();
    dark_mode_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr,
        [this](const platform::notification&) { update_appearance(); });
}

// The map is keyed by the window's address, so the entry must go before that address can be
// reused.
VKOMainWindow::~VKOMainWindow() {
    VKOLookups::unmap_controller(gobj());
}

void VKOMainWindow::update_appearance() {
    toolbar_.refresh_items(app_dark_mode.load());
}
