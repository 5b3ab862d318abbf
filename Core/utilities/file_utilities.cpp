#include "Core/utilities/file_utilities.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"

namespace fs = std::filesystem;

std::int64_t file_size(const fs::path& file) {
    std::error_code ec;
    const auto reported = fs::file_size(file, ec);
    if (ec) {
        log_error("file_size " + ec.message());
        return 0;
    }
    if (reported > 0) return static_cast<std::int64_t>(reported);

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        log_error("file_size cannot read " + file.string());
        return 0;
    }
    std::int64_t length = 0;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) length += in.gcount();
    if (in.bad()) {
        log_error("file_size read failed " + file.string());
        return 0;
    }
    return length;
}

namespace {

bool is_taken(const fs::path& p) {
    std::error_code ec;
    // symlink_status: a link counts as taken even when its target is missing.
    // An entry that cannot be examined at all (a folder without search
    // permission) counts as free: the write that follows reports the error,
    // where counting it taken would look for a free name forever.
    const auto status = fs::symlink_status(p, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// Longest file name the folder's file system takes, in bytes.
std::size_t name_max(const fs::path& folder) {
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (n <= 0) return max_path_component_bytes;
    return std::min(static_cast<std::size_t>(n), max_path_component_bytes);
}

// A folder full of numbered copies of one name is not worth searching further.
constexpr unsigned kMaxNumberedNames = 100000;

}  // namespace

std::optional<fs::path> unique_file_path(const fs::path& folder, std::string_view wished_name,
                                         std::size_t max_name_bytes) {
    // The system reads a path up to its first NUL: every numbered name would
    // then stand for one and the same entry.
    if (folder.native().find('\0') != std::string::npos) return std::nullopt;
    const std::size_t system_max = name_max(folder);
    const std::size_t reserved =
        max_path_component_bytes - std::min(max_name_bytes, max_path_component_bytes);
    const std::size_t limit = system_max - std::min(reserved, system_max / 2);

    const std::string name = safe_path_component(wished_name, "untitled", limit);
    const fs::path wished = folder / name;
    if (!is_taken(wished)) return wished;

    const std::string_view ext = kept_extension(name);
    const std::string_view base = std::string_view(name).substr(0, name.size() - ext.size());
    for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
        std::string suffix = "_" + std::to_string(n);
        suffix += ext;
        std::string candidate(grapheme_prefix(base, limit - std::min(suffix.size(), limit)));
        candidate += suffix;
        const fs::path p = folder / candidate;
        if (!is_taken(p)) return p;
    }
    return std::nullopt;
}
