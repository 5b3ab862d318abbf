#include "Core/utilities/file_utilities.h"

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

}  // namespace

fs::path unique_file_path(const fs::path& folder, std::string_view wished_name) {
    const std::string name = safe_path_component(wished_name);
    const fs::path wished = folder / name;
    if (!is_taken(wished)) return wished;

    const fs::path as_path(name);
    const std::string base = as_path.stem().string();
    const std::string ext = as_path.extension().string();  // with its dot, or empty
    for (unsigned long long n = 1;; ++n) {
        const std::string suffix = "_" + std::to_string(n) + ext;
        std::string candidate(truncate_utf8(
            base, max_path_component_bytes - std::min(suffix.size(), max_path_component_bytes)));
        candidate += suffix;
        const fs::path p = folder / candidate;
        if (!is_taken(p)) return p;
    }
}
