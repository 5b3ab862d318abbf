// The thread-list index: a full rebuild of many threads, and one new message
// filed into a thread of a large folder (which must touch only that thread's
// rows).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/entity/stack.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/sort_thread_utility.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::date;
using platform::entity::transaction;

std::shared_ptr<platform::entity::stack> open_store(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("kova_thread_bench_" + name);
    // The directory name depends only on the argument, so rows left by an earlier run would add to
    // the new ones if it were not emptied here.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    return s;
}

// file_message looks up the inbox and unread folders through folder_of_type, so both have to exist
// on the account before the first message is filed.
std::shared_ptr<VKOAccount> make_account(transaction& tx) {
    auto a = tx.insert<VKOAccount>();
    a->set_mail("bench@example.com");
    a->set_accountType(raw_value(account_type::gmail));
    for (auto type :
         {folder_type::inbox, folder_type::unread, folder_type::starred, folder_type::all_mail}) {
        auto f = tx.insert<VKOFolder>();
        f->set_account(a);
        f->set_folderType(raw_value(type));
    }
    return a;
}

// Counts from a fixed instant, so dates repeat from run to run. The LL keeps the product in 64
// bits; an int product would overflow above 35,791,394 minutes.
date at(int minutes) {
    return date(std::chrono::seconds(1'706'702'400 + 60LL * minutes));
}

// The order of the steps matters: the folder links are in place before the flags are updated from
// them, and the message joins its thread last, with its id, dates and folders set.
std::shared_ptr<VKOMessage> file_message(transaction& tx, const std::shared_ptr<VKOAccount>& a,
                                         const std::string& thread_id, int minute, bool unread) {
    auto m = tx.insert<VKOMessage>();
    m->set_account(a);
    m->set_gmailThreadId(thread_id);
    m->set_date(at(minute));
    m->set_internal_date(at(minute));
    m->add_folders(VKOAccountFolderUtility::folder_of_type(*a, folder_type::inbox));
    if (unread) m->add_folders(VKOAccountFolderUtility::folder_of_type(*a, folder_type::unread));
    VKOMessageUtility::update_flags_from_folders(*m, tx);
    VKOThreadUtility::attach_message_to_thread(a, m, tx);
    return m;
}

// Fills a store with `threads` threads of `per_thread` messages in the inbox.
std::shared_ptr<platform::entity::stack> mailbox(const std::string& name, int threads,
                                                 int per_thread) {
    auto s = open_store(name);
    s->perform_write_and_wait([&](transaction& tx) {
        auto a = make_account(tx);
        // Minutes run on across threads: with three messages each, thread 2 gets minutes 6, 7 and
        // 8. No two messages share a date, and only the first of each thread is unread.
        for (int t = 0; t < threads; ++t)
            for (int m = 0; m < per_thread; ++m)
                file_message(tx, a, "t" + std::to_string(t), t * per_thread + m, m == 0);
    });
    return s;
}

void BM_RebuildIndexOf10000Threads(benchmark::State& state) {
    auto s = mailbox("rebuild", 10'000, 3);
    std::int64_t rows = 0;
    for (auto _ : state) {
        s->perform_write_and_wait([&](transaction& tx) {
            // The old rows go first, so each pass rebuilds from an empty index instead of updating
            // rows of the pass before. Their removal is part of the measured time.
            for (auto& row : tx.fetch<VKOThreadSort>()) tx.remove(row);
            for (auto& thread : tx.fetch<VKOThread>())
                VKOSortThreadUtility::update_thread_sort(*thread, tx);
            rows = tx.count<VKOThreadSort>();
        });
    }
    state.counters["rows"] = static_cast<double>(rows);
    // Three passes make 30,000 threads; the rate flag divides that by the elapsed time, so 6
    // seconds would read 5,000.
    state.counters["threads_per_s"] =
        benchmark::Counter(10'000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RebuildIndexOf10000Threads)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_NewMessageInA100000RowFolder(benchmark::State& state) {
    auto s = mailbox("one_message", 100'000, 1);
    std::atomic<std::int64_t> index_rows_changed = 0, commits = 0;
    // Added once the mailbox is filled, so the setup's own inserts stay out of the counts.
    s->add_commit_listener([&](const platform::entity::change_set& changes) {
        for (auto& c : changes)
            if (c.entity_name() == VKOThreadSort::entity_name) ++index_rows_changed;
        ++commits;
    });
    // Setup used minutes 0 to 99,999, so each new message is dated after all the others in the
    // folder.
    int minute = 10'000'000;
    for (auto _ : state) {
        ++minute;
        s->perform_write_and_wait([&](transaction& tx) {
            auto a = tx.fetch_one<VKOAccount>();
            file_message(tx, a, "t50000", minute, true);
        });
    }
    state.counters["index_rows_changed_per_update"] =
        static_cast<double>(index_rows_changed) / static_cast<double>(commits);
}
BENCHMARK(BM_NewMessageInA100000RowFolder)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->UseRealTime();

}  // namespace
