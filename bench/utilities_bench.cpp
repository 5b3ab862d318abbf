// Costs of the shared helpers on the paths that run often or on large input:
// one notification to many observers, tag removal on a large message body,
// and a preference change with its whole-file save.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/preferences/preference_data.h"
#include "Core/utilities/string_utilities.h"
#include "platform/foundation/notification_center.h"

static void BM_PostToObservers(benchmark::State& state) {
    platform::notification_center centre;
    std::vector<platform::observer_token> tokens;
    int calls = 0;
    // Odd numbers listen for "hit" and even ones for "miss", so a post reaches half of them: 32 of
    // 64.
    for (int i = 0; i < state.range(0); ++i) {
        tokens.push_back(
            centre.add_observer(i % 2 ? "hit" : "miss", nullptr, [&](const auto&) { ++calls; }));
    }
    for (auto _ : state) centre.post("hit", nullptr, {{"pref_info", 1}});
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_PostToObservers)->Arg(2)->Arg(64);

static void BM_CleanStyleFromBody(benchmark::State& state) {
    std::string body;
    // Whole pieces of 69 bytes are added until the size is reached, so 10,000 becomes 145 pieces
    // or 10,005 bytes. The throughput counts the requested size.
    while (body.size() < static_cast<std::size_t>(state.range(0))) {
        body += "<style type=\"text/css\">\np { margin: 0 }\n</style><p>Hello, world.</p>\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(clean_tag_till_closure("style", body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CleanStyleFromBody)->Arg(10'000)->Arg(1'000'000);

static void BM_PreferenceSetAndSave(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-pref-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so the path is taken from tmpl
    // only after it succeeds.
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path folder = tmpl;
    VKOPreferenceData store;
    store.load(folder);
    std::int64_t i = 0;
    for (auto _ : state) {
        // Runs through 1, 2, 3, 4, 0, so no two sets in a row store the same value.
        store.set("pref_mark_as_read", ++i % 5);
        // The empty blocks wait for work queued before them. This queue comes first, so that a
        // save it hands on is already in queue_save when that is waited for.
        store.queue.sync([] {});
        store.queue_save.sync([] {});
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PreferenceSetAndSave)->Unit(benchmark::kMicrosecond);
