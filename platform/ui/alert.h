// Alerts with buttons in a fixed order: the first is the default (Enter) and
// also the answer when the alert is closed without a choice, so it must be
// the safe one. GTK dialogs do not block: the answer arrives through `done`
// on the main loop.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::ui {

struct alert_info {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool warning = true;
    // The answer when the alert is closed without a choice.
    int closed_answer = 0;
};

// Shows the alert, modal over `parent` when given; `done` receives the index
// of the chosen button. The alert lives until it is answered.
void show_alert(Gtk::Window* parent, alert_info info, std::function<void(int)> done);

}  // namespace platform::ui
