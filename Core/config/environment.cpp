/*
 * Converts the environment and device enumerations to and from their text and number forms, with
 * one table serving both directions for the environment.
 */
#include "Core/config/environment.h"

#include <array>

namespace {
struct environment_names {
    VKOEnvironment environment;
    std::string_view raw;
    std::string_view name;
};
// Rows must follow the enumerators' order, because raw_value and case_name index by the
// enumerator's number: prd is 2 and reads the third row.
constexpr std::array<environment_names, 3> kEnvironments{{
    {VKOEnvironment::dev, "DEV", "dev"},
    {VKOEnvironment::pub, "PUB", "pub"},
    {VKOEnvironment::prd, "PRD", "prd"},
}};
}  // namespace

std::string_view raw_value(VKOEnvironment environment) {
    return kEnvironments[static_cast<size_t>(environment)].raw;
}

std::string_view case_name(VKOEnvironment environment) {
    return kEnvironments[static_cast<size_t>(environment)].name;
}

std::optional<VKOEnvironment> environment_from_raw_value(std::string_view raw) {
    for (const auto& e : kEnvironments) {
        if (e.raw == raw) return e.environment;
    }
    return std::nullopt;
}

std::optional<DeviceType> device_type_from_raw_value(int raw) {
    // Checked before the cast, so 3 or -1 gives no value; this relies on mac being lowest and ipad
    // highest.
    if (raw < static_cast<int>(DeviceType::mac) || raw > static_cast<int>(DeviceType::ipad)) {
        return std::nullopt;
    }
    return static_cast<DeviceType>(raw);
}
