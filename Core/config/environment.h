// The run environment and the kind of device the client runs on.
#pragma once

#include <optional>
#include <string_view>

// Decides the log levels and whether the system log is written.
enum class VKOEnvironment { dev, pub, prd };

// "DEV", "PUB", "PRD".
std::string_view raw_value(VKOEnvironment environment);
// "dev", "pub", "prd".
std::string_view case_name(VKOEnvironment environment);
// Exactly one of the three raw values (case-sensitive), else no value.
std::optional<VKOEnvironment> environment_from_raw_value(std::string_view raw);

enum class DeviceType { mac = 0, iphone = 1, ipad = 2 };

std::optional<DeviceType> device_type_from_raw_value(int raw);
