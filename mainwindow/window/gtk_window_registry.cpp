/*
 * Turns GTK's current window list into plain handles on each call, so a result is a snapshot whose
 * pointers own nothing.
 */
#include "mainwindow/window/gtk_window_registry.h"

std::vector<VKOWindowHandle> VKOGtkWindowRegistry::windows() const {
    std::vector<VKOWindowHandle> handles;
    for (Gtk::Window* window : application_->get_windows()) {
        VKOWindowHandle handle{window->gobj(), window->get_visible(), {}};
        // A focused button in a box gives button, box, window; with no focus the chain is the
        // window alone.
        for (Gtk::Widget* w = window->get_focus(); w && w != window; w = w->get_parent())
            handle.focus_chain.push_back(w->gobj());
        handle.focus_chain.push_back(window->gobj());
        handles.push_back(std::move(handle));
    }
    return handles;
}

const void* VKOGtkWindowRegistry::active_window() const {
    for (Gtk::Window* window : application_->get_windows())
        if (window->is_active()) return window->gobj();
    return nullptr;
}

const void* VKOGtkWindowRegistry::main_window() const {
    return main_window_ ? main_window_->gobj() : nullptr;
}
