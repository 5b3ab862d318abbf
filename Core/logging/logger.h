// The shared logger: numbers each start of the process with the run counter
// kept in the user defaults, filters lines by the run environment and writes
// them to the system log (outside production) and to rolling log files.
// Error lines are written before log_error returns; the other levels are
// written in order by a background thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Core/config/environment.h"
#include "Core/logging/rolling_file_sink.h"

namespace platform {
class user_defaults;
}
namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

class VKOLogger {
  public:
    enum class level { verbose, info, warn, error };

    // What setup() uses; empty members take the process's own.
    struct options {
        platform::user_defaults* defaults = nullptr;      // the shared user defaults
        std::filesystem::path log_folder;                 // default_log_folder()
        rolling_file_sink::clock clock;                   // the system clock
        std::shared_ptr<spdlog::sinks::sink> system_log;  // syslog
    };

    // The process's logger; it lives until the process ends, and what it has
    // queued is written out at exit.
    static VKOLogger& shared();

    // $XDG_STATE_HOME/KovaOSX7/Logs.
    static std::filesystem::path default_log_folder();

    // Before setup every line is dropped.
    VKOLogger() = default;
    ~VKOLogger();
    VKOLogger(const VKOLogger&) = delete;
    VKOLogger& operator=(const VKOLogger&) = delete;

    // Raises the run counter "xlog_run" and starts the sinks. Runs once;
    // cannot fail (a log folder that cannot be written only loses lines).
    void setup(VKOEnvironment environment);
    void setup(VKOEnvironment environment, options opts);

    // The number of this start of the process; 0 before setup.
    std::int64_t log_run() const { return log_run_; }

    // The rolling file sink; empty before setup. Its log_folder() holds the
    // log files.
    std::shared_ptr<rolling_file_sink> fileLogger() const { return file_logger_; }

    void log(level lvl, std::string_view text);

    // Returns once every line logged so far is in the files.
    void flush();

    // The entity store's report of an unrecoverable failure: logs it and
    // ends the process.
    [[noreturn]] void fatal_abort(std::string_view message, std::string_view file, int line,
                                  std::string_view function);
    static std::string fatal_abort_text(std::string_view message, std::string_view file, int line,
                                        std::string_view function);

  private:
    struct entry {
        level lvl;
        std::string text;
    };

    bool enabled(level lvl) const;
    void run_worker();

    std::int64_t log_run_ = 0;
    std::shared_ptr<rolling_file_sink> file_logger_;
    std::shared_ptr<spdlog::logger> framework_;
    level lowest_ = level::verbose;
    bool ready_ = false;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_cv_;
    std::condition_variable room_;
    std::deque<entry> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};
