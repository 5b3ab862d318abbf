#include "Core/logging/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "Core/logging/log_formatter.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"

namespace {

constexpr std::size_t kQueueCapacity = 8192;

spdlog::level::level_enum framework_level(VKOLogger::level lvl) {
    switch (lvl) {
        case VKOLogger::level::verbose:
            return spdlog::level::trace;
        case VKOLogger::level::info:
            return spdlog::level::info;
        case VKOLogger::level::warn:
            return spdlog::level::warn;
        case VKOLogger::level::error:
            break;
    }
    return spdlog::level::err;
}

}  // namespace

VKOLogger& VKOLogger::shared() {
    // Never destroyed: threads and other static objects may still log while
    // the process exits. The exit handler writes out what is queued.
    static VKOLogger* const instance = [] {
        auto* logger = new VKOLogger();  // NOLINT(cppcoreguidelines-owning-memory)
        std::atexit([] { VKOLogger::shared().flush(); });
        return logger;
    }();
    return *instance;
}

std::filesystem::path VKOLogger::default_log_folder() {
    return platform::xdg_state_home() / std::string(platform::application_folder) / "Logs";
}

VKOLogger::~VKOLogger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (framework_) framework_->flush();
}

void VKOLogger::setup(VKOEnvironment environment) {
    setup(environment, options{});
}

void VKOLogger::setup(VKOEnvironment environment, options opts) {
    std::lock_guard lock(mutex_);
    if (ready_) return;

    lowest_ = environment == VKOEnvironment::prd ? level::warn : level::verbose;

    auto& defaults = opts.defaults ? *opts.defaults : platform::user_defaults::shared();
    log_run_ = defaults.integer("xlog_run") + 1;
    defaults.set_integer("xlog_run", log_run_);
    defaults.synchronize();

    auto formatter = std::make_unique<VKOLogFormatter>();
    formatter->run = log_run_;

    std::vector<spdlog::sink_ptr> sinks;
    if (environment != VKOEnvironment::prd) {
        // The system log gets the bare message; it keeps its own time and tags.
        spdlog::sink_ptr system_log =
            opts.system_log
                ? opts.system_log
                : std::make_shared<spdlog::sinks::syslog_sink_mt>("kova", LOG_PID, LOG_USER, false);
        system_log->set_pattern("%v");
        sinks.push_back(std::move(system_log));
    }
    file_logger_ = std::make_shared<rolling_file_sink>(
        opts.log_folder.empty() ? default_log_folder() : opts.log_folder,
        opts.clock ? opts.clock : rolling_file_sink::clock(std::chrono::system_clock::now));
    file_logger_->set_formatter(std::move(formatter));
    sinks.push_back(file_logger_);

    framework_ = std::make_shared<spdlog::logger>("kova", sinks.begin(), sinks.end());
    framework_->set_level(framework_level(lowest_));
    framework_->flush_on(spdlog::level::err);

    worker_ = std::thread([this] { run_worker(); });
    ready_ = true;
}

bool VKOLogger::enabled(level lvl) const {
    return ready_ && lvl >= lowest_;
}

void VKOLogger::log(level lvl, std::string_view text) {
    std::unique_lock lock(mutex_);
    if (!enabled(lvl)) return;
    // A caller that outruns the disk waits rather than growing the queue
    // without bound.
    room_.wait(lock, [&] { return queue_.size() < kQueueCapacity || stopping_; });
    queue_.push_back({lvl, std::string(text)});
    const std::uint64_t mine = ++queued_;
    work_.notify_one();
    if (lvl == level::error) {
        written_cv_.wait(lock, [&] { return written_ >= mine || stopping_; });
    }
}

void VKOLogger::flush() {
    std::unique_lock lock(mutex_);
    if (!ready_) return;
    const std::uint64_t target = queued_;
    written_cv_.wait(lock, [&] { return written_ >= target || stopping_; });
    lock.unlock();
    framework_->flush();
}

void VKOLogger::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        std::deque<entry> batch;
        batch.swap(queue_);
        room_.notify_all();
        lock.unlock();
        for (const auto& e : batch) framework_->log(framework_level(e.lvl), e.text);
        // Each batch reaches the file at once: a running client's log is
        // read by people (Send Logs, support) and must not wait for an
        // error line or the exit.
        framework_->flush();
        lock.lock();
        written_ += batch.size();
        written_cv_.notify_all();
    }
}

std::string VKOLogger::fatal_abort_text(std::string_view message, std::string_view file, int line,
                                        std::string_view function) {
    return "\u2757 [EntityStore: Fatal Error] " + std::filesystem::path(file).filename().string() +
           ":" + std::to_string(line) + " " + std::string(function) + "\n  \u21AA\uFE0E " +
           std::string(message) + "\n";
}

void VKOLogger::fatal_abort(std::string_view message, std::string_view file, int line,
                            std::string_view function) {
    log(level::error, fatal_abort_text(message, file, line, function));
    std::fprintf(stderr, "Fatal error: file %.*s, line %d\n", static_cast<int>(file.size()),
                 file.data(), line);
    std::abort();
}
