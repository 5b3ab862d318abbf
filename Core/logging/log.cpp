#include "Core/logging/log.h"

#include "Core/logging/logger.h"

void log_verbose(std::string_view text) {
    VKOLogger::shared().log(VKOLogger::level::verbose, text);
}
void log_info(std::string_view text) {
    VKOLogger::shared().log(VKOLogger::level::info, text);
}
void log_warn(std::string_view text) {
    VKOLogger::shared().log(VKOLogger::level::warn, text);
}
void log_error(std::string_view text) {
    VKOLogger::shared().log(VKOLogger::level::error, text);
}
