/*
 * Keeps undo and redo stacks of named groups of steps, plus a stack of groups still open. A step
 * goes into the innermost open group, or straight to the target stack when none is open; closing
 * the outermost group moves it there. Undo and redo share one routine that pops a group, runs its
 * steps and collects what they register into the opposite group. The methods take no lock, so
 * calls from different threads must not overlap.
 */
#include "platform/foundation/undo_manager.h"

#include <utility>

namespace platform {

namespace {

std::vector<std::string> selectors_of(const std::vector<undo_manager::step>& steps) {
    std::vector<std::string> out;
    for (auto& s : steps) out.push_back(s.selector);
    return out;
}

}  // namespace

// What is registered while undoing is what redo has to run; while redoing it belongs on the undo
// stack, like a normal action.
std::vector<undo_manager::group>& undo_manager::target_stack() {
    return undoing_ ? redo_stack_ : undo_stack_;
}

void undo_manager::begin_undo_grouping() {
    open_.push_back({});
}

void undo_manager::end_undo_grouping() {
    if (open_.empty()) return;
    auto closed = std::move(open_.back());
    open_.pop_back();
    // An empty group is dropped along with its name, and the redo stack stays as it was.
    if (closed.steps.empty()) return;
    if (!open_.empty()) {
        // A nested group folds into the group around it.
        auto& outer = open_.back();
        for (auto& s : closed.steps) outer.steps.push_back(std::move(s));
        if (outer.name.empty()) outer.name = std::move(closed.name);
        return;
    }
    // After a new action, what was undone before can no longer be redone. Groups closed during an
    // undo or redo must leave the remaining redo groups alone.
    if (!undoing_ && !redoing_) redo_stack_.clear();
    target_stack().push_back(std::move(closed));
}

void undo_manager::register_undo(std::string selector, std::function<void()> call) {
    if (!open_.empty()) {
        open_.back().steps.push_back({std::move(selector), std::move(call)});
        return;
    }
    if (!groups_by_event_ && !target_stack().empty()) {
        // Without grouping by event, loose steps join the group on top.
        target_stack().back().steps.push_back({std::move(selector), std::move(call)});
        return;
    }
    if (!undoing_ && !redoing_) redo_stack_.clear();
    target_stack().push_back({{}, {{std::move(selector), std::move(call)}}});
}

void undo_manager::set_action_name(std::string name) {
    if (!open_.empty())
        open_.back().name = std::move(name);
    else if (!target_stack().empty())
        target_stack().back().name = std::move(name);
}

std::string undo_manager::undo_action_name() const {
    return undo_stack_.empty() ? std::string() : undo_stack_.back().name;
}

std::string undo_manager::redo_action_name() const {
    return redo_stack_.empty() ? std::string() : redo_stack_.back().name;
}

std::vector<std::string> undo_manager::undo_selectors() const {
    return undo_stack_.empty() ? std::vector<std::string>{}
                               : selectors_of(undo_stack_.back().steps);
}

std::vector<std::string> undo_manager::redo_selectors() const {
    return redo_stack_.empty() ? std::vector<std::string>{}
                               : selectors_of(redo_stack_.back().steps);
}

bool undo_manager::run_top(std::vector<group>& from, std::vector<group>& to, bool& flag) {
    if (from.empty() || flag) return false;
    auto top = std::move(from.back());
    from.pop_back();
    // The steps the group's calls register form the opposite group, which
    // keeps the name of the group undone or redone.
    struct running {
        bool& flag;
        std::vector<group>& open;
        running(bool& f, std::vector<group>& o, std::string name) : flag(f), open(o) {
            flag = true;
            open.push_back({std::move(name), {}});
        }
        // Also runs when a step throws, so the flag cannot stay set and block later calls.
        ~running() {
            flag = false;
            open.clear();
        }
    } guard(flag, open_, top.name);
    // Last step first: a group of A, B, C runs C, B, A. If each registers its reverse, the
    // opposite group holds them in that order, and running it backwards again starts with A.
    for (auto it = top.steps.rbegin(); it != top.steps.rend(); ++it) it->call();
    auto opposite = std::move(open_.back());
    if (opposite.name.empty()) opposite.name = top.name;
    if (!opposite.steps.empty()) to.push_back(std::move(opposite));
    return true;
}

bool undo_manager::undo() {
    return run_top(undo_stack_, redo_stack_, undoing_);
}

bool undo_manager::redo() {
    return run_top(redo_stack_, undo_stack_, redoing_);
}

void undo_manager::remove_all_actions() {
    undo_stack_.clear();
    redo_stack_.clear();
    open_.clear();
}

}  // namespace platform
