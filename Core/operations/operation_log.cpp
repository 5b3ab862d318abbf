/*
 * Passes each operation log line to the logging call of its level, then to the installed watcher,
 * if there is one.
 */
#include "Core/operations/operation_log.h"

#include <mutex>

#include "Core/logging/log.h"

namespace {
std::mutex g_watcher_mutex;
operation_log_watcher g_watcher;
}  // namespace

void operation_log(operation_log_level level, std::string_view text) {
    switch (level) {
        case operation_log_level::verbose:
            log_verbose(text);
            break;
        case operation_log_level::warn:
            log_warn(text);
            break;
        case operation_log_level::error:
            log_error(text);
            break;
    }
    std::lock_guard lock(g_watcher_mutex);
    // Runs with the mutex held, so a watcher must not log through operation_log or replace itself.
    if (g_watcher) g_watcher(level, text);
}

void set_operation_log_watcher(operation_log_watcher watcher) {
    std::lock_guard lock(g_watcher_mutex);
    g_watcher = std::move(watcher);
}
