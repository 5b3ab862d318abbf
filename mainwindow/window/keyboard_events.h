// The single-key shortcuts, heard before any widget: a capture-phase key
// controller on the main window asks the key table and hands the command to
// the action manager; a handled key goes no further.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "mainwindow/keys/key_table.h"

class VKOThread;

// Whether the widget edits text: GTK's text widgets, and any widget marked
// with mark_text_editor (the composer's editor web view).
bool is_text_editor(Gtk::Widget* widget);
void mark_text_editor(Gtk::Widget& widget);

// The modifier bits of a GDK state.
unsigned key_modifiers_from_gdk(Gdk::ModifierType state);

class VKOKeyBoardEvents {
  public:
    // The commands go here; the shared action manager with the selection
    // unless set.
    std::function<void(const key_command&)> perform;
    std::function<std::vector<std::shared_ptr<VKOThread>>()> selected_threads;

    VKOKeyBoardEvents();
    // Installs the controller on the window; once.
    void start(Gtk::Window& window);
    // The press as the window sees it; true when a command was issued.
    bool handle_key_down(Gtk::Window& window, unsigned keyval, Gdk::ModifierType state);

  private:
    Glib::RefPtr<Gtk::EventControllerKey> key_monitor_;
};
