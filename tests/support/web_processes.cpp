/*
 * Finds this program's WebKit helper processes by reading the whole process table from /proc once,
 * then walking parent links within that snapshot. A process counts if its name matches and its
 * chain of parents reaches our own pid, however many launchers lie between. A process that ends
 * during the scan drops out without an error.
 */
#include "tests/support/web_processes.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kova_test {
namespace {

struct process {
    pid_t parent = 0;
    std::string name;
};

std::map<pid_t, process> all_processes() {
    std::map<pid_t, process> processes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename();
        pid_t pid = 0;
        // Entries that are not processes, such as "self" or "meminfo", do not start with a digit
        // and are skipped.
        if (std::from_chars(id.data(), id.data() + id.size(), pid).ec != std::errc{}) continue;
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // "pid (name) state ppid ...": the name may hold spaces and brackets.
        const auto open = stat.find('('), close = stat.rfind(')');
        // The parent's pid starts four characters after the last bracket: in "7 (a b) S 3" that
        // bracket is at 6 and the 3 at 10.
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        process p{0, stat.substr(open + 1, close - open - 1)};
        const char* parent = stat.data() + close + 4;
        std::from_chars(parent, stat.data() + stat.size(), p.parent);
        processes.emplace(pid, std::move(p));
    }
    return processes;
}

// Our descendants of a name (as the kernel keeps it: 15 characters).
std::vector<pid_t> descendants_named(const std::string& name) {
    const auto processes = all_processes();
    const pid_t self = getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, p] : processes) {
        if (p.name != name) continue;
        // A parent absent from the snapshot becomes 0, which ends the walk like pid 1 does.
        for (pid_t up = p.parent; up > 1;) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
            const auto next = processes.find(up);
            up = next == processes.end() ? 0 : next->second.parent;
        }
    }
    return found;
}

}  // namespace

std::vector<pid_t> web_processes() {
    return descendants_named("WebKitWebProces");
}

std::vector<pid_t> network_processes() {
    return descendants_named("WebKitNetworkPr");
}

}  // namespace kova_test
