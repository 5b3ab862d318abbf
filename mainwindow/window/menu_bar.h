// The main menu as a GTK menu bar over the values of VKOAppMenu: Kova, File,
// Edit, View, Messages and Window. The Messages menu is refilled whenever one
// of its inputs changes (the selection, the active window, a store change, an
// open composer's recipients), at most once per main-loop turn, and never
// while it is open: the toolkit's open menu keeps its items, and replacing
// them under it leaves a popover that takes every click and key. A change
// seen while it is open refills it once it closes. Its keys go
// through one shortcut controller that asks the builder at key time, so a
// key acts only while its entry is enabled; the keys of the other menus go
// through another in the same way.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "mainwindow/menus/app_menu.h"
#include "platform/ui/menu_bridge.h"

class VKOMenuBar {
  public:
    VKOMenuBar(VKOAppMenu& menus, Gtk::Window& window);
    ~VKOMenuBar();
    VKOMenuBar(const VKOMenuBar&) = delete;
    VKOMenuBar& operator=(const VKOMenuBar&) = delete;

    Gtk::PopoverMenuBar& view() { return *bar_; }
    // Coalesced: the Messages menu is refilled on the next idle turn.
    void request_rebuild();
    // Refills the Messages menu now, or once it closes when it is open.
    void rebuild_messages();
    // The actions behind the Messages menu's entries ("itemN" in entry order).
    Glib::RefPtr<Gio::SimpleActionGroup> messages_actions() const { return messages_actions_; }
    // The actions behind the other menus' entries ("itemN" in entry order
    // over the Kova, File, Edit, View and Window menus).
    Glib::RefPtr<Gio::SimpleActionGroup> main_actions() const { return main_actions_; }
    // Enables Undo and Redo as the menu builder says now.
    void refresh_undo_entries();
    // The Messages menu's keys on another window (a composer's).
    static void install_shortcuts(Gtk::Window& window);
    // The File menu's Close key on another window of the application: it
    // closes that window as its close button does (a window without one
    // stays). A window that answers the key itself first keeps its answer.
    static void install_close_key(Gtk::Window& window);

  private:
    // The keys the other menus show, on the window: each runs its entry.
    void install_main_shortcuts();

    VKOAppMenu& menus_;
    Gtk::Window& window_;
    Glib::RefPtr<Gio::Menu> model_ = Gio::Menu::create();
    Glib::RefPtr<Gio::Menu> messages_ = Gio::Menu::create();
    std::shared_ptr<platform::menu_side_table> main_table_;
    std::shared_ptr<platform::menu_side_table> messages_table_;
    Glib::RefPtr<Gio::SimpleActionGroup> main_actions_;
    Glib::RefPtr<Gio::SimpleActionGroup> messages_actions_;
    Gtk::PopoverMenuBar* bar_ = nullptr;
    // The bar's popover showing the Messages menu.
    Gtk::Popover* messages_popover_ = nullptr;
    sigc::connection pending_refill_;
    sigc::connection closed_;
    sigc::connection edit_shown_;
    bool refill_when_closed_ = false;
};
