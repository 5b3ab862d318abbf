// The single-key shortcuts, heard before any widget: a capture-phase key
// controller on the main window asks the key table and hands the command to
// the action manager; a key the table does not know acts when the menus show
// it without a modifier. A handled key goes no further.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mainwindow/keys/key_table.h"

class VKOThread;

// Whether the widget edits text: GTK's text widgets, and any widget marked
// with mark_text_editor (the composer's editor web view).
bool is_text_editor(Gtk::Widget* widget);
void mark_text_editor(Gtk::Widget& widget);

// The modifier bits of a GDK state.
unsigned key_modifiers_from_gdk(Gdk::ModifierType state);

// Follows the window's focus for the Edit menu: while a menu of the window
// is open, its entries act on the widget focused before it opened. Once per
// window; the Edit menu's entries act on the window's focus without it.
void follow_edit_target(Gtk::Window& window);

// Undo (false) or redo (true) of the window's commands: mail changes.
using window_undo = std::function<void(bool redo)>;

// The Edit menu's Undo and Redo: a text widget with the focus undoes its own
// editing; otherwise the window's commands are undone.
void undo_in_window(Gtk::Window& window, bool redo, const window_undo& undo);

// The Edit menu's Cut, Copy, Paste and Select All (`action` such as
// "clipboard.copy", `keyval` the letter of its Control key): the focused
// widget's own command; a view of layers (the thread list, the sidebar) has
// none and gets the entry's key instead, so the entry does what its key does.
void edit_in_window(Gtk::Window& window, const char* action, unsigned keyval);

// Control+Z and Shift+Control+Z on the window. While text is being edited
// the keys stay with the text widget (its undo, and cut, copy, paste and
// select all beside it); otherwise they undo or redo the window's commands.
void install_undo_keys(Gtk::Window& window, window_undo undo);

class VKOKeyBoardEvents {
  public:
    // The commands go here; the shared action manager with the selection
    // unless set.
    std::function<void(const key_command&)> perform;
    std::function<std::vector<std::shared_ptr<VKOThread>>()> selected_threads;
    // A key without a modifier that the menus show (by GTK key name, such as
    // "BackSpace" for Archive): true when an enabled entry took it. The
    // shared menus unless set.
    std::function<bool(const std::string& key)> menu_key;

    VKOKeyBoardEvents();
    // Installs the controller on the window; once.
    void start(Gtk::Window& window);
    // The press as the window sees it; true when a command was issued.
    bool handle_key_down(Gtk::Window& window, unsigned keyval, Gdk::ModifierType state);

  private:
    Glib::RefPtr<Gtk::EventControllerKey> key_monitor_;
};
