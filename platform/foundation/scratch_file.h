// Files Kova makes again whenever it needs them (the pages and mail documents
// it renders), written without waiting for the disk: a sync per file made a
// long thread's expansion wait on the disk dozens of times.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Replaces the file's contents all at once (mode 0600): a reader sees the old
// or the new contents, never a mix. After a crash the file may be missing or
// empty, so it must hold nothing that cannot be made again. The parent
// folder must exist; failures throw std::filesystem::filesystem_error.
void write_scratch_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace platform
