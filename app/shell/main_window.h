// The main window: a header bar with the application menu and three panes
// side by side (folders, conversations, the open conversation). The panes
// stay empty until their controllers fill them.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "platform/foundation/undo_manager.h"

class VKOMainWindow : public Gtk::ApplicationWindow {
  public:
    explicit VKOMainWindow(const Glib::RefPtr<Gtk::Application>& application);

    Gtk::Box& sidebar_pane() { return sidebar_; }
    Gtk::Box& list_pane() { return list_; }
    Gtk::Box& detail_pane() { return detail_; }

    // Undo and redo of the window's commands.
    std::shared_ptr<platform::undo_manager> undo_manager =
        std::make_shared<platform::undo_manager>();

  private:
    Gtk::HeaderBar header_;
    Gtk::MenuButton menu_button_;
    Gtk::Paned outer_{Gtk::Orientation::HORIZONTAL};
    Gtk::Paned inner_{Gtk::Orientation::HORIZONTAL};
    Gtk::Box sidebar_{Gtk::Orientation::VERTICAL};
    Gtk::Box list_{Gtk::Orientation::VERTICAL};
    Gtk::Box detail_{Gtk::Orientation::VERTICAL};
    Gtk::Label empty_detail_;
};
