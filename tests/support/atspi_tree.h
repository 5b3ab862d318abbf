// Reads a process's accessibility tree back over AT-SPI, the way a screen
// reader does: from the accessibility bus of the session (a private one under
// dbus-run-session), through the registry, to the application of that
// process. When it is this process, GTK answers the calls on the main
// context, so the reader pumps it while it waits.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kova_test {

struct atspi_node {
    std::string role;  // AT-SPI's role name: "list", "list item", "push button"
    std::string name;
    std::string description;
    std::set<std::string> states;             // "selected", "selectable", "pressed", "focused", …
    int x = 0, y = 0, width = 0, height = 0;  // on the window
    std::vector<atspi_node> children;

    bool has(const std::string& state) const { return states.count(state) != 0; }
    // Every node below this one (not itself) with the role, depth first.
    std::vector<const atspi_node*> find_all(const std::string& role) const;
    // The subtree as a screen reader's dump: one line per node, indented by
    // depth, its role, quoted name and states.
    std::string text(int depth = 0) const;
};

// The tree of the process's application, or none when the accessibility bus,
// the registry or the application cannot be reached within the timeout. The
// accessibility bus is the one of this process's session bus, or of the
// session bus at `session_bus` (a child process's private one).
std::optional<atspi_node> read_accessibility_tree(
    pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20),
    const std::string& session_bus = {});
std::optional<atspi_node> read_own_accessibility_tree(
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Where a screen reader would read a widget by its type or say a name twice,
// on every node it meets, not only the focusable ones: a name that is the
// widget's type name or widget name (an identifier such as "list_pane"), a
// control a user can reach with no name at all, or a name made of the same
// words twice ("Dismiss Dismiss").
// Each as: parent-role "name" > role "name".
std::vector<std::string> misread_nodes(const atspi_node& root);

}  // namespace kova_test
