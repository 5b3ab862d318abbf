#include "Core/logging/log.h"

#include <cstdio>
#include <string>

// Interim sink until the shared logger is set up: standard error.
namespace {
void emit(const char* level, std::string_view text) {
    std::fprintf(stderr, "%s %.*s\n", level, static_cast<int>(text.size()), text.data());
}
}  // namespace

void log_verbose(std::string_view text) { emit("V", text); }
void log_info(std::string_view text) { emit("I", text); }
void log_warn(std::string_view text) { emit("W", text); }
void log_error(std::string_view text) { emit("E", text); }
