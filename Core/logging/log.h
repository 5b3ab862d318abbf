// The four logging calls every part of Kova uses. A message is a short
// snake_case tag, a blank and the details. Never log a token or secret.
#pragma once

#include <string_view>

void log_verbose(std::string_view text);
void log_info(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);
