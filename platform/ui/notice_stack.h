// Bars above a window's panes.
//
// Warnings the user reads when they choose to: a stack of bars, each a title
// and a text with an "OK" button that closes it. Nothing in a bar takes the
// keyboard, so a bar that comes while the user types in its window leaves
// every key where it was going, and no typed space or Return closes it
// unread. A bar stays until its button is clicked. Main thread.
#pragma once

#include <gtkmm.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/alert.h"

namespace platform::ui {

class notice_stack : public Gtk::Box {
  public:
    notice_stack();

    // A warning already shown is not shown twice.
    void add(const std::string& title, const std::string& text);
    // The title and text of each bar shown, oldest first.
    std::vector<std::pair<std::string, std::string>> notices() const;
};

// A question asked inside the window it concerns, as a bar above its panes:
// a title, a text and buttons in a fixed order, the first taking the
// keyboard. Being part of the window, it is drawn in the window's next
// frame, however long a window of its own would take to show its first one
// (a new surface, placed by the desktop, drawn by a renderer of its own),
// and a click on a button it shows is answered. Questions asked while one
// is shown wait their turn. Escape answers the question as closed without a
// choice. Main thread.
class question_bar : public Gtk::Box {
  public:
    question_bar();

    // `done` receives the index of the chosen button, or the info's
    // closed answer for Escape.
    void ask(alert_info info, std::function<void(int)> done);
    bool asking() const { return !waiting_.empty(); }
    // Answers each question waiting now, in its order, as Escape does.
    void withdraw();

  private:
    struct question {
        alert_info info;
        std::function<void(int)> done;
    };
    void show_first();
    void answer(int index);

    Gtk::Box* panel_ = nullptr;
    Gtk::Label title_;
    Gtk::Label text_;
    Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 8};
    std::deque<question> waiting_;
};

}  // namespace platform::ui
