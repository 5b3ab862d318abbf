// One page of a search against the fake (no quota): 50 threads of one to
// three messages, each message a text and an HTML part of a few KB. Timed:
// the client's part from the users.threads.list answer to the rows stored
// (the one batch request for the 50 threads, its decoding, the present /
// missing filter and the parser's transaction). Each iteration searches
// threads the store has not seen, as a new search does. Also reported: the
// batch request's round trip alone (the fake's share is inside it) and the
// whole page with its list request.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/sync_world.h"
#include "google/list_request_operations.h"
#include "sync/message_download_operations.h"
#include "sync/search_listing_operations.h"

namespace {

using kova_bench::world;

constexpr int k_groups = 30;
constexpr int k_page = 50;

std::string group_word(int group) {
    return "grup" + std::to_string(group);
}

// Group g: 50 threads findable by group_word(g), newest group first.
void fill_groups(fake_google::mailbox& box) {
    const std::string text(2000, 'x');
    const std::string paragraph = "<p>" + std::string(3000, 'y') + "</p>";
    std::int64_t when = 1'700'000'000'000;
    int serial = 0;
    for (int g = k_groups - 1; g >= 0; --g) {
        for (int t = 0; t < k_page; ++t) {
            std::string thread;
            for (int m = 0; m <= t % 3; ++m) {
                ++serial;
                std::string raw =
                    "From: Bob <bob@example.org>\r\nTo: " + kova_bench::k_mail +
                    "\r\nSubject: " + group_word(g) + " thread " + std::to_string(t) +
                    "\r\nMessage-ID: <s" + std::to_string(serial) +
                    "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
                    "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
                    text + "\r\n--b\r\nContent-Type: text/html\r\n\r\n" + paragraph +
                    "\r\n--b--\r\n";
                when += 60'000;
                thread = box.insert_message(raw, {"INBOX"}, when, thread).thread_id;
            }
        }
    }
}

world& search_world() {
    static world w("kova_search_bench", fill_groups, std::nullopt);
    return w;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void search_page_answer_to_rows(benchmark::State& state) {
    auto& w = search_world();
    auto account = w.shadow();
    std::shared_ptr<VKOFolderShadow> inbox;
    w.store->perform_write_and_wait([&](kova_bench::transaction& tx) {
        inbox = std::make_shared<VKOFolderShadow>(std::static_pointer_cast<VKOFolder>(
            tx.object_with_id(w.inbox->entity(), w.inbox->row_id())));
    });
    int group = 0;
    double batch_ms = 0, page_ms = 0, rows = 0;
    for (auto _ : state) {
        auto info = VKOSearchInfo::typed(group_word(group), group + 1);
        ++group;
        auto list = std::make_shared<VKOListThreadsGmailOperation>();
        list->account_shadow = account;
        list->search_info = info;
        list->gmail_max_results = info.max_result;
        w.run(list);
        auto threads = VKOListSyncThreadUtility::listed_threads(list->result());
        if (!threads || threads->size() != k_page) {
            state.SkipWithError("the search listed no full page");
            break;
        }

        auto download = std::make_shared<VKODownloadThreadsOperation>();
        download->account_shadow = account;
        download->search_info = info;
        download->chunk_size = VKOListThreadsMessagesOperation::search_download_bunch;
        download->gmail_threads = threads;
        auto start = std::chrono::steady_clock::now();
        w.run(download);
        state.SetIterationTime(ms_since(start) / 1000.0);
        if (download->error() || !download->typed_result()) {
            state.SkipWithError("the download failed");
            break;
        }
        rows += static_cast<double>(download->typed_result()->size());

        // The same batch again, alone: its round trip to the fake.
        auto get = std::make_shared<VKOGetThreadsGmailOperation>();
        get->account_shadow = account;
        get->thread_ids = VKOListSyncThreadUtility::ids_of(*threads);
        start = std::chrono::steady_clock::now();
        w.run(get);
        batch_ms += ms_since(start);

        // The whole page of a search already stored: list, batch, update.
        auto page = std::make_shared<VKOListThreadsMessagesOperation>();
        page->folder_shadow = inbox;
        page->search_info = info;
        start = std::chrono::steady_clock::now();
        w.run(page);
        page_ms += ms_since(start);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["rows_per_page"] = rows / n;
    state.counters["batch_round_trip_ms"] = batch_ms / n;
    state.counters["stored_page_again_ms"] = page_ms / n;
}
BENCHMARK(search_page_answer_to_rows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(k_groups)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
