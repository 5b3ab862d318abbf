/*
 * Looks up three constants compiled into the program by key and turns an empty one into no value,
 * so callers test presence alone.
 */
#include "Core/config/bundle_info.h"

namespace {
std::optional<std::string> non_empty(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return std::string(value);
}
}  // namespace

std::optional<std::string> main_bundle_value(std::string_view key) {
    if (key == "CFBundleIdentifier") return non_empty(KOVA_BUNDLE_IDENTIFIER);
    if (key == "CFBundleVersion") return non_empty(KOVA_BUNDLE_VERSION);
    if (key == "CFBundleShortVersionString") return non_empty(KOVA_BUNDLE_SHORT_VERSION);
    return std::nullopt;
}
