// An undo manager: two stacks of named groups of steps. A step registered
// while the manager undoes lands on the redo stack, one registered while it
// redoes lands on the undo stack, and any other registration clears the
// redo stack. The window's Edit menu reads the names and calls undo() and
// redo(); a step is a selector name (for logs and tests) with the call.
//
// Used on one thread (the main thread); not locked.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

class undo_manager {
  public:
    struct step {
        std::string selector;
        std::function<void()> call;
    };

    // With grouping by event on, a registration outside an open group forms
    // a group of its own.
    void set_groups_by_event(bool on) { groups_by_event_ = on; }
    bool groups_by_event() const { return groups_by_event_; }

    void begin_undo_grouping();
    // Closes the group opened last; an empty group is dropped.
    void end_undo_grouping();
    void register_undo(std::string selector, std::function<void()> call);
    // Names the open group, or the group registered last.
    void set_action_name(std::string name);

    bool can_undo() const { return !undo_stack_.empty(); }
    bool can_redo() const { return !redo_stack_.empty(); }
    std::string undo_action_name() const;
    std::string redo_action_name() const;
    // The selectors of the group undo() or redo() would run.
    std::vector<std::string> undo_selectors() const;
    std::vector<std::string> redo_selectors() const;
    std::size_t undo_count() const { return undo_stack_.size(); }
    std::size_t redo_count() const { return redo_stack_.size(); }

    // Runs the top group's steps, last registered first; false when empty.
    bool undo();
    bool redo();
    bool is_undoing() const { return undoing_; }
    bool is_redoing() const { return redoing_; }

    void remove_all_actions();

  private:
    struct group {
        std::string name;
        std::vector<step> steps;
    };
    bool run_top(std::vector<group>& from, std::vector<group>& to, bool& flag);
    std::vector<group>& target_stack();

    std::vector<group> undo_stack_;
    std::vector<group> redo_stack_;
    // Groups opened and not yet closed, innermost last.
    std::vector<group> open_;
    bool groups_by_event_ = true;
    bool undoing_ = false;
    bool redoing_ = false;
};

}  // namespace platform
