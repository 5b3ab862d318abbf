// The thread-list sync against the fake with Gmail's quota on (250 units per
// second per user): an inbox of 10,000 messages in about 4,000 threads is
// brought in by the first sync and then load-more passes until every message
// is stored; then refreshes with nothing new: their requests per refresh, and
// the threads looked up in more than one of them (none when the store
// matches Gmail).
//
// The waits the quota imposes (Retry-After answers) are skipped: the fake's
// clock, which otherwise follows the system clock, jumps ahead by each wait
// and the work continues at once. So the real time measured is the client's
// own work plus the fake's, and a real run would take that plus the waits. Reported per phase:
// units spent, the quota-bound time (units / 250), the waits, the real time, the client's overhead
// over the quota-bound time, requests, units per message and the process's peak memory (the fake's
// mailbox included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "bench/sync_world.h"
#include "tests/fake_google/fake/quota.h"
#include "tests/fake_google/fake/seed.h"

namespace {

using kova_bench::world;

constexpr std::size_t k_messages = 10'000;
constexpr int k_units_per_second = 250;

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct spent {
    long long units = 0;
    long long requests = 0;
};

// What the fake answered with success since the journal was cleared: HTTP
// requests, and units as Gmail counts them (batch parts one by one).
spent spent_since(fake_google::fake_server& fake) {
    spent out;
    for (const auto& e : fake.journal().entries()) {
        if (!e.batch_part) ++out.requests;
        if (e.status < 200 || e.status > 299) continue;
        if (auto units = fake_google::quota_meter::units(e.method, e.path)) out.units += *units;
    }
    return out;
}

void report(benchmark::State& state, world& w, double seconds, long long waited_ms,
            std::int64_t messages) {
    auto cost = spent_since(w.fake);
    double bound = static_cast<double>(cost.units) / k_units_per_second;
    double waits = static_cast<double>(waited_ms) / 1000.0;
    state.counters["units"] = static_cast<double>(cost.units);
    state.counters["requests"] = static_cast<double>(cost.requests);
    state.counters["quota_bound_s"] = bound;
    state.counters["quota_waits_s"] = waits;
    state.counters["real_s"] = seconds;
    state.counters["overhead_pct"] = bound > 0 ? 100.0 * (seconds + waits - bound) / bound : 0.0;
    if (messages > 0)
        state.counters["units_per_message"] = static_cast<double>(cost.units) / messages;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["peak_rss_MB"] = peak_mb();
}

world& shared_world() {
    static world w(
        "kova_sync_bench",
        [](fake_google::mailbox& box) {
            box.create_label({{"name", "Work"}});
            fake_google::generate_messages(box, k_messages, 7, 1'700'000'000'000, 10);
        },
        k_units_per_second);
    return w;
}

void first_sync_of_the_inbox(benchmark::State& state) {
    auto& w = shared_world();
    state.counters["threads"] = static_cast<double>(w.threads);
    state.counters["rss_before_MB"] = peak_mb();
    for (auto _ : state) {
        w.fake.journal().clear();
        w.waited_ms = 0;
        auto start = std::chrono::steady_clock::now();
        if (!w.refresh(false)) state.SkipWithError("the first sync failed");
        for (int pass = 0; pass < 1000 && w.stored() < static_cast<std::int64_t>(k_messages);
             ++pass)
            if (!w.refresh(true)) state.SkipWithError("a load-more pass failed");
        std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        report(state, w, seconds.count(), w.waited_ms, w.stored());
        if (w.stored() != static_cast<std::int64_t>(k_messages))
            state.SkipWithError("not every message was stored");
    }
}
BENCHMARK(first_sync_of_the_inbox)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Refreshes of the synced inbox with nothing new on Gmail: each costs its
// list requests only, and no thread is looked up again and again.
void quiet_refresh(benchmark::State& state) {
    constexpr int k_refreshes = 3;
    auto& w = shared_world();
    for (auto _ : state) {
        std::map<std::string, int> lookups;  // thread -> refreshes that looked it up
        long long requests = 0, lists = 0;
        for (int i = 0; i < k_refreshes; ++i) {
            w.fake.journal().clear();
            w.waited_ms = 0;
            auto start = std::chrono::steady_clock::now();
            if (!w.refresh(false)) state.SkipWithError("the refresh failed");
            std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            report(state, w, seconds.count(), w.waited_ms, 0);
            std::set<std::string> looked_up;
            for (const auto& e : w.fake.journal().entries()) {
                if (!e.batch_part) ++requests;
                if (!e.batch_part && e.path == "/gmail/v1/users/me/threads") ++lists;
                const std::string thread_path = "/gmail/v1/users/me/threads/";
                if (e.batch_part && e.path.starts_with(thread_path))
                    looked_up.insert(e.path.substr(thread_path.size()));
            }
            for (const auto& id : looked_up) ++lookups[id];
        }
        long long looked = 0, repeated = 0;
        for (const auto& [id, times] : lookups) {
            looked += times;
            if (times > 1) ++repeated;
        }
        state.counters["requests_per_refresh"] = static_cast<double>(requests) / k_refreshes;
        state.counters["list_requests_per_refresh"] = static_cast<double>(lists) / k_refreshes;
        state.counters["lookups_per_refresh"] = static_cast<double>(looked) / k_refreshes;
        state.counters["threads_looked_up_repeatedly"] = static_cast<double>(repeated);
    }
}
BENCHMARK(quiet_refresh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
