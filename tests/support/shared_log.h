// Sets the process's shared logger up to write into the test's folder (and
// not the system log), and reads back what it has written.
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <sstream>
#include <string>
#include <vector>

#include "Core/logging/logger.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/test_env.h"

namespace kova_test {

inline void setup_shared_log() {
    static platform::user_defaults defaults(test_root() / "shared-log" / "defaults.json");
    VKOLogger::options opts;
    opts.defaults = &defaults;
    opts.log_folder = test_root() / "shared-log" / "Logs";
    opts.system_log = std::make_shared<spdlog::sinks::null_sink_mt>();
    VKOLogger::shared().setup(VKOEnvironment::pub, opts);
}

// Every line written so far, without the "[run] " prefix.
inline std::vector<std::string> shared_log_lines() {
    VKOLogger::shared().flush();
    std::vector<std::string> lines;
    for (const auto& file : VKOLogger::shared().fileLogger()->log_files()) {
        std::istringstream in(platform::read_file(file));
        for (std::string line; std::getline(in, line);) {
            auto blank = line.find("] ");
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 2));
        }
    }
    return lines;
}

// The lines starting with the prefix, from line `from` on: a test that runs
// in one process after others reads only what it wrote by taking
// shared_log_lines().size() before it starts.
inline std::vector<std::string> shared_log_lines_starting(const std::string& prefix,
                                                          std::size_t from = 0) {
    std::vector<std::string> found;
    const auto lines = shared_log_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) found.push_back(lines[i]);
    }
    return found;
}

}  // namespace kova_test
