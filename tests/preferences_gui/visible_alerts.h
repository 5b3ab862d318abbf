// The message dialogs on screen: the questions and errors a pane raised.
#pragma once

#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <vector>

namespace kova_test {

inline std::vector<Gtk::MessageDialog*> visible_alerts() {
    std::vector<Gtk::MessageDialog*> out;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w);
        if (dialog && dialog->get_visible()) out.push_back(dialog);
    }
    return out;
}

}  // namespace kova_test
