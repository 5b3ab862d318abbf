// The application's GTK windows as the look-ups see them; a widget is known
// by its GObject pointer.
#pragma once

#include <gtkmm.h>

#include "mainwindow/window/lookups.h"

class VKOGtkWindowRegistry final : public VKOWindowRegistry {
  public:
    VKOGtkWindowRegistry(Glib::RefPtr<Gtk::Application> application, Gtk::Window* main_window)
        : application_(std::move(application)), main_window_(main_window) {}

    std::vector<VKOWindowHandle> windows() const override;
    const void* active_window() const override;
    const void* main_window() const override;

  private:
    Glib::RefPtr<Gtk::Application> application_;
    Gtk::Window* main_window_;
};
