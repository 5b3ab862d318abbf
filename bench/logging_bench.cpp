// The cost of a log call on the caller's thread: queued (info), written
// before returning (error), and dropped by the level filter (verbose in PRD).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <stdlib.h>

#include <filesystem>

#include "Core/logging/logger.h"
#include "platform/foundation/user_defaults.h"

namespace fs = std::filesystem;

namespace {

// Times single log calls through one shared loop, where the environment and the level decide which
// path a call takes. Each run has a logger of its own in a new temporary folder, which holds its
// defaults and log files and is deleted at the end. The defaults are declared before the logger
// that points to them, so they outlive it.
struct bench_logger {
    fs::path folder;
    std::unique_ptr<platform::user_defaults> defaults;
    VKOLogger logger;

    explicit bench_logger(VKOEnvironment environment) {
        // A modifiable string, because mkdtemp writes the final name over the X characters in
        // place.
        std::string tmpl = (fs::temp_directory_path() / "kova-log-bench-XXXXXX").string();
        folder = ::mkdtemp(tmpl.data());
        defaults = std::make_unique<platform::user_defaults>(folder / "defaults.json");
        VKOLogger::options opts;
        opts.defaults = defaults.get();
        opts.log_folder = folder / "Logs";
        // Discards what it receives, so the cost of a real system log stays out of the figures.
        opts.system_log = std::make_shared<spdlog::sinks::null_sink_mt>();
        logger.setup(environment, opts);
    }
    ~bench_logger() {
        // Queued lines must be written before their folder is removed.
        logger.flush();
        fs::remove_all(folder);
    }
};

void run(benchmark::State& state, VKOEnvironment environment, VKOLogger::level level) {
    bench_logger b(environment);
    for (auto _ : state) b.logger.log(level, "refresh_folder INBOX of account 3 took 120 ms");
    b.logger.flush();
    state.SetItemsProcessed(state.iterations());
}

void BM_LogInfoQueued(benchmark::State& s) {
    run(s, VKOEnvironment::pub, VKOLogger::level::info);
}
void BM_LogErrorWritten(benchmark::State& s) {
    run(s, VKOEnvironment::pub, VKOLogger::level::error);
}
void BM_LogVerboseFilteredInPrd(benchmark::State& s) {
    run(s, VKOEnvironment::prd, VKOLogger::level::verbose);
}

}  // namespace

BENCHMARK(BM_LogInfoQueued);
BENCHMARK(BM_LogErrorWritten);
BENCHMARK(BM_LogVerboseFilteredInPrd);
