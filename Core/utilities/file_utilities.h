// File measurements and free file names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Core/utilities/file_name.h"

// Size of the file in bytes. Files whose size the file system reports as 0
// (such as those of /proc) are read to find their length. A failure is
// logged and gives 0. Call it as ::file_size: argument-dependent look-up also
// finds std::filesystem::file_size, which throws instead.
std::int64_t file_size(const std::filesystem::path& file);

// A path directly inside `folder` that names no existing entry, for a file to
// be called `wished_name`. The name is first made one safe component
// (safe_path_component), so a name from a message can never lead out of the
// folder. A taken "report.pdf" gives "report_1.pdf", then "report_2.pdf".
// Any existing entry counts as taken, a dangling symbolic link included, so
// that writing to the result never follows a link placed in the folder.
// Every name tried fits the folder's file system, less the room the default
// `max_name_bytes` keeps for a writer's temporary suffix: a file created in
// one step under its final name passes max_path_component_bytes. Only the
// name is ever cut, never the folder. None when the folder's path cannot
// name a file (it holds a NUL byte) or no numbered name is free.
std::optional<std::filesystem::path> unique_file_path(
    const std::filesystem::path& folder, std::string_view wished_name,
    std::size_t max_name_bytes = max_safe_name_bytes);
