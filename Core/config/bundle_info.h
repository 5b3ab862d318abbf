// The application's own facts, fixed when it is built (see KOVA_APP_ID and
// KOVA_BUILD_NUMBER in Core/CMakeLists.txt).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of one key of the application's information table:
// "CFBundleIdentifier", "CFBundleVersion" or "CFBundleShortVersionString".
// No value for any other key or a fact the build left empty (a build without
// an identifier is a development build).
std::optional<std::string> main_bundle_value(std::string_view key);
