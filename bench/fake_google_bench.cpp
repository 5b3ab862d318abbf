// The fake of Google over large generated mailboxes: the cost of building
// one, of a list page and of a label's counters, so that sync benchmarks
// can tell the fake's share from their own.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/state.h"

namespace {

// Milliseconds since the Unix epoch, held fixed so the generated mailbox does not depend on the
// time of the run.
constexpr std::int64_t k_start_ms = 1'700'000'000'000;

// Keeps one state per message count for the life of the process. The library may call a benchmark
// function several times while it settles on an iteration count, and both benchmarks below use the
// same sizes, so each size is generated once. The reference stays good because entries are never
// erased.
fake_google::mailbox& generated(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<fake_google::fake_state>> states;
    auto& state = states[count];
    if (!state) {
        state = std::make_unique<fake_google::fake_state>();
        auto& box = state->add_account("bench@example.com", "Bench", {});
        box.create_label({{"name", "Work"}});
        fake_google::generate_messages(box, count, 1, k_start_ms);
        box.expire_history();
    }
    return state->account("bench@example.com");
}

void generate_mailbox(benchmark::State& state) {
    for (auto _ : state) {
        fake_google::fake_state s;
        auto& box = s.add_account("bench@example.com", "Bench", {});
        fake_google::generate_messages(box, static_cast<std::size_t>(state.range(0)), 1,
                                       k_start_ms);
        benchmark::DoNotOptimize(box.message_count());
    }
    // One iteration over 10'000 messages reports 10'000 items, so the rate reads as messages per
    // second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(generate_mailbox)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void list_threads_page(benchmark::State& state) {
    // Fetched ahead of the loop, so building the mailbox is not timed.
    auto& box = generated(static_cast<std::size_t>(state.range(0)));
    fake_google::list_request request;
    request.label_ids = {"INBOX"};
    request.q = "is:unread";
    for (auto _ : state) benchmark::DoNotOptimize(box.list_threads(request).items.size());
}
BENCHMARK(list_threads_page)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void label_counters(benchmark::State& state) {
    auto& box = generated(static_cast<std::size_t>(state.range(0)));
    // The label is looked up once outside the loop; only label_json is timed.
    const auto& inbox = box.label("INBOX");
    for (auto _ : state) benchmark::DoNotOptimize(box.label_json(inbox, true));
}
BENCHMARK(label_counters)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
