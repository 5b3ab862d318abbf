// The log lines of the operation framework go through here to the logging
// calls of Core/logging/log.h. A test may watch them (one watcher at a time,
// called on the logging thread) to check the framework's exact lines.
#pragma once

#include <functional>
#include <string_view>

enum class operation_log_level { verbose, warn, error };

void operation_log(operation_log_level level, std::string_view text);

using operation_log_watcher = std::function<void(operation_log_level, std::string_view)>;
// Installs `watcher` (or removes it with an empty function).
void set_operation_log_watcher(operation_log_watcher watcher);
