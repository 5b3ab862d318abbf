// The application's bundle: the folder of resources (page templates, style
// sheets, scripts, images) that ships with the program.
#pragma once

#include <filesystem>

namespace platform {

// The bundle of the running program. $KOVA_RESOURCES wins when set. A
// program inside the build tree uses the bundle staged there at build time;
// any other (an installed one) uses the bundle installed beside it, in
// share/kova of its prefix.
std::filesystem::path bundle_resource_folder();

// The same rule for a program at `program`, without the variable.
std::filesystem::path bundle_resource_folder_for(const std::filesystem::path& program);

}  // namespace platform
