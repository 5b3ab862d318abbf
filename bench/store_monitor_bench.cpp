// Live list monitor over a folder of 100,000 thread-list index rows: the first
// page fetch, the monitor's full fetch, the time from a one-row commit to the
// monitor's change cycle on the main thread, and the memory a monitor holds.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/entity/monitor.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"

using namespace platform::entity;

namespace {

// Three benchmarks share one store, which fixture() fills on its first call, and read it through
// the same main context and the same request, newest date first. The fetch benchmarks only read.
// The commit benchmark writes through the stack, then turns the main loop by hand until an
// observer has counted the change cycle. Its new dates stay in the shared store, so whatever runs
// after it sees the moved rows.
constexpr int rows = 100'000;

struct folder_fixture {
    std::filesystem::path file;
    std::shared_ptr<stack> s;
    std::shared_ptr<main_context> ctx;
    std::int64_t folder_id = 0;
    std::vector<std::int64_t> sort_ids;

    folder_fixture() {
        auto dir = std::filesystem::temp_directory_path() /
                   ("kova_monitor_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = dir / "m.sqlite";
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file, std::nullopt, {}, 1);
        s->add_store(storage.store_options());
        s->perform_write_and_wait([&](transaction& tx) {
            auto folder = tx.insert<VKOFolder>();
            folder->set_path("INBOX");
            folder_id = folder->row_id();
            auto start = std::chrono::system_clock::now();
            for (int i = 0; i < rows; ++i) {
                auto thread = tx.insert<VKOThread>();
                auto row = tx.insert<VKOThreadSort>();
                row->set_thread(thread);
                row->set_folder(folder);
                // Each row is 37 seconds older than the one before, so no two dates tie and
                // insertion order is also newest first. The last row, 99,999, lies 3,699,963
                // seconds back, about 43 days.
                row->set_date(start - std::chrono::seconds(i * 37));
                row->set_day(20261214);
                sort_ids.push_back(row->row_id());
            }
        });
        ctx = main_context::create(s);
    }
    // The context goes before the stack it was made from, and both before the folder with the
    // database is deleted.
    ~folder_fixture() {
        ctx.reset();
        s.reset();
        std::filesystem::remove_all(file.parent_path());
    }
    fetch_request request(std::int64_t limit = 0) {
        auto folder = ctx->objects().object_with_id(kova_model().entity("VKOFolder"), folder_id);
        return fetch_request{"VKOThreadSort",
                             key("folder") == folder && key("action_removed") == 0,
                             {{"date", false}},
                             limit};
    }
};

// Built on first use, outside the timed loops, and kept until the process exits.
folder_fixture& fixture() {
    static folder_fixture f;
    return f;
}

// The second field of statm counts resident pages: with 4 kB pages, 2,560 of them give 10,240 kB.
// If the file can't be read the result is 0.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_FirstPageFetch(benchmark::State& state) {
    auto& f = fixture();
    auto request = f.request(50);
    for (auto _ : state) {
        auto page = f.ctx->fetch(request);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_FirstPageFetch)->Unit(benchmark::kMillisecond);

void BM_FullMonitorFetch(benchmark::State& state) {
    auto& f = fixture();
    auto request = f.request();
    long held_kb = 0;
    for (auto _ : state) {
        long before = resident_kb();
        list_monitor m(f.ctx, request);
        held_kb = resident_kb() - before;
        benchmark::DoNotOptimize(m.count());
    }
    // Built again outside the timed loop, just to read the size of its id buffer: 100,000 ids of 8
    // bytes take at least 800,000 bytes.
    list_monitor m(f.ctx, request);
    state.counters["row_ids_bytes"] =
        static_cast<double>(m.row_ids().capacity() * sizeof(std::int64_t));
    state.counters["rss_growth_kB"] = static_cast<double>(held_kb);
}
BENCHMARK(BM_FullMonitorFetch)->Unit(benchmark::kMillisecond);

struct cycle_counter : list_monitor_observer {
    int cycles = 0;
    void list_did_change(list_monitor&) override { ++cycles; }
};

// Commit of one row's date (the row moves to the top) until the monitor's
// change cycle has run on the main thread.
void BM_OneRowCommitToChangeCycle(benchmark::State& state) {
    auto& f = fixture();
    list_monitor m(f.ctx, f.request());
    cycle_counter counter;
    auto watching = m.add_observer(&counter);
    std::int64_t n = 0;
    for (auto _ : state) {
        auto id = f.sort_ids[static_cast<std::size_t>(n % rows)];
        // The growing offset puts each date after the one of the pass before: row 0 gets now plus
        // 1 second, then row 1 now plus 2.
        auto when = std::chrono::system_clock::now() + std::chrono::seconds(++n);
        // Taken before the write is handed over, so a cycle that follows quickly still counts
        // towards it.
        int target = counter.cycles + 1;
        f.s->perform_write([id, when](transaction& tx) {
            auto row = std::static_pointer_cast<VKOThreadSort>(
                tx.object_with_id(kova_model().entity("VKOThreadSort"), id));
            row->set_date(when);
        });
        while (counter.cycles < target) g_main_context_iteration(nullptr, TRUE);
    }
}
BENCHMARK(BM_OneRowCommitToChangeCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
