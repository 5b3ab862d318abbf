// Message import: 10,000 full-format messages from the fake's generator (30%
// with attachments) into a fresh store, in transactions of one sync page
// (100 messages). Reports messages per second, messages per second of
// processor time (steadier on a loaded machine) and the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/services/message_format.h"
#include "tests/fake_google/fake/state.h"

namespace {

using platform::entity::transaction;

// Times the storing of generated mail in a database that is rebuilt for each iteration. The
// messages are generated once, before the timing loop, and kept as JSON, so generating them is not
// measured. Inside the loop, wall time and processor time cover just the write transactions:
// creating the store comes before both clocks start, and deleting it comes after both have
// stopped.
constexpr std::size_t k_messages = 10'000;
constexpr std::size_t k_page = 100;

// The list is built on the first call and kept for the life of the process. The fake's state is
// local to the initializer, so what survives it is the JSON, not pointers into the mailbox.
const std::vector<nlohmann::json>& generated_messages() {
    static const std::vector<nlohmann::json> messages = [] {
        fake_google::fake_state state;
        auto& box = state.add_account("bench@example.com", "Bench", {});
        box.create_label({{"name", "Work"}});
        fake_google::generate_messages(box, k_messages, 1, 1'700'000'000'000, 30);
        std::vector<nlohmann::json> out;
        fake_google::list_request page;
        page.max_results = 500;
        // The first request carries an empty page token and an empty token also marks the end, so
        // the test has to come after the fetch.
        do {
            auto listed = box.list_messages(page);
            for (auto* m : listed.items)
                out.push_back(fake_google::message_json(*m, fake_google::message_format::full));
            page.page_token = listed.next_page_token;
        } while (!page.page_token.empty());
        return out;
    }();
    return messages;
}

// Starts from an empty directory so that rows of an earlier iteration cannot turn inserts into
// updates. It also points the shared configuration's file path at this directory, a change that
// outlasts the call. The account and its folders are committed before the store is returned.
std::shared_ptr<platform::entity::stack> fresh_store(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "Files");
    VKOConfig::shared().app_file_path = dir / "Files";
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    s->perform_write_and_wait([](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("bench@example.com");
        a->set_accountType(raw_value(account_type::gmail));
        const std::pair<folder_type, const char*> folders[] = {
            {folder_type::inbox, "INBOX"},     {folder_type::unread, "UNREAD"},
            {folder_type::starred, "STARRED"}, {folder_type::all_mail, "ALL MAIL"},
            {folder_type::generic, "Label_1"},
        };
        for (auto& [type, id] : folders) {
            auto f = tx.insert<VKOFolder>();
            f->set_account(a);
            f->set_folderType(raw_value(type));
            f->set_gmailLabelId(std::string(id));
        }
    });
    return s;
}

// Adds user and system time of the whole process, so work on threads other than the caller's
// counts too. For example, 2 s and 500,000 µs of user time give 2.5.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void import_messages(benchmark::State& state) {
    const auto& messages = generated_messages();
    auto dir = std::filesystem::temp_directory_path() / "kova_import_bench";
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store(dir);
        state.ResumeTiming();
        double cpu_start = cpu_seconds();
        std::size_t stored = 0;
        for (std::size_t page = 0; page < messages.size(); page += k_page) {
            store->perform_write_and_wait([&](transaction& tx) {
                // The account is fetched again through each page's own transaction; the store
                // holds just the one that fresh_store inserted.
                auto account = tx.fetch_one<VKOAccount>();
                // Clips the last page when the total is no multiple of the page size: 250 messages
                // would end with a page from 200 to 250, exclusive.
                auto end = std::min(page + k_page, messages.size());
                for (std::size_t i = page; i < end; ++i)
                    if (VKOMessageUtility::create_or_update_message(messages[i], account, nullptr,
                                                                    tx))
                        ++stored;
            });
        }
        cpu += cpu_seconds() - cpu_start;
        if (stored != messages.size()) state.SkipWithError("a message was not stored");
        state.PauseTiming();
        // The store is let go before its directory is deleted from under it.
        store.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
    // The processor time is summed over the iterations, so the message count is too: 2 iterations
    // of 10,000 messages in 8 s give 2,500.
    state.counters["per_cpu_second"] =
        static_cast<double>(state.iterations()) * static_cast<double>(messages.size()) / cpu;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so 204,800 becomes 200 MB. It is a high-water mark of
    // the process and includes the generated JSON.
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(import_messages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
