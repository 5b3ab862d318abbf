// A log-file sink that starts a new file once the current one is a day old
// and keeps only the newest few files. The clock is injectable so that the
// roll rule can be driven in tests.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class rolling_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    using clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::seconds rolling_frequency{86400};
    static constexpr std::size_t maximum_number_of_log_files = 3;

    // Files go to `folder` (created private on the first line), named
    // "kova-<UTC creation time>.log". A file younger than a day left by an
    // earlier run is continued.
    explicit rolling_file_sink(std::filesystem::path folder,
                               clock now = std::chrono::system_clock::now);

    const std::filesystem::path& log_folder() const { return folder_; }

    // This sink's files in the folder, oldest first.
    std::vector<std::filesystem::path> log_files() const;

    static std::filesystem::path file_name_for(std::chrono::system_clock::time_point created);
    static std::optional<std::chrono::system_clock::time_point> creation_time_of(
        const std::filesystem::path& file);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open(std::chrono::system_clock::time_point now);
    void start_file(std::chrono::system_clock::time_point created);
    void remove_old_files();

    std::filesystem::path folder_;
    clock now_;
    spdlog::details::file_helper file_;
    std::optional<std::chrono::system_clock::time_point> created_;
};
