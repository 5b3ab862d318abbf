// The engine's web processes started by this program, read from /proc: the
// processes named as WebKit names them whose ancestry leads back to us
// (through the sandbox's launcher).
#pragma once

#include <sys/types.h>

#include <vector>

namespace kova_test {
std::vector<pid_t> web_processes();
std::vector<pid_t> network_processes();
}  // namespace kova_test
