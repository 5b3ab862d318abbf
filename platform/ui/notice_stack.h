// Warnings the user reads when they choose to: a stack of bars, each a title
// and a text with an "OK" button that closes it. Nothing in a bar takes the
// keyboard, so a bar that comes while the user types in its window leaves
// every key where it was going, and no typed space or Return closes it
// unread. A bar stays until its button is clicked. Main thread.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace platform::ui {

class notice_stack : public Gtk::Box {
  public:
    notice_stack();

    // A warning already shown is not shown twice.
    void add(const std::string& title, const std::string& text);
    // The title and text of each bar shown, oldest first.
    std::vector<std::pair<std::string, std::string>> notices() const;
};

}  // namespace platform::ui
