#include "Core/logging/rolling_file_sink.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include "platform/foundation/file_system.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {
constexpr const char* kPrefix = "kova-";
constexpr const char* kSuffix = ".log";
constexpr size_t kNameLength = std::string_view("kova-2000-01-01--00-00-00-000.log").size();
}  // namespace

rolling_file_sink::rolling_file_sink(fs::path folder, clock now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

fs::path rolling_file_sink::file_name_for(system_clock::time_point created) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(created.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d-%02d-%02d--%02d-%02d-%02d-%03d%s", kPrefix,
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(ms.count() % 1000), kSuffix);
    return name;
}

std::optional<system_clock::time_point> rolling_file_sink::creation_time_of(const fs::path& file) {
    std::tm utc{};
    int millis = 0;
    char tail[8] = {};
    std::string name = file.filename().string();
    if (std::sscanf(name.c_str(), "kova-%4d-%2d-%2d--%2d-%2d-%2d-%3d%7s", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis, tail) != 8 ||
        std::string_view(tail) != kSuffix || name.size() != kNameLength) {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    std::time_t seconds = timegm(&utc);
    return system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::vector<fs::path> rolling_file_sink::log_files() const {
    std::vector<std::pair<system_clock::time_point, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        if (auto created = creation_time_of(entry.path()); created && entry.is_regular_file(ec)) {
            found.emplace_back(*created, entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& [created, file] : found) files.push_back(std::move(file));
    return files;
}

void rolling_file_sink::open(system_clock::time_point now) {
    platform::ensure_private_directory(folder_);
    auto files = log_files();
    if (!files.empty()) {
        auto created = *creation_time_of(files.back());
        if (now >= created && now - created < rolling_frequency) {
            file_.open(files.back());
            created_ = created;
            return;
        }
    }
    start_file(now);
}

void rolling_file_sink::start_file(system_clock::time_point created) {
    file_.close();
    file_.open(folder_ / file_name_for(created));
    created_ = created;
    remove_old_files();
}

void rolling_file_sink::remove_old_files() {
    auto files = log_files();
    if (files.size() <= maximum_number_of_log_files) return;
    for (size_t i = 0; i < files.size() - maximum_number_of_log_files; ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
    }
}

void rolling_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
    auto now = now_();
    if (!created_) {
        open(now);
    } else if (now - *created_ >= rolling_frequency) {
        start_file(now);
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(line);
}

void rolling_file_sink::flush_() {
    file_.flush();
}
