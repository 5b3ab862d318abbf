// The thread-list sync against the fake with Gmail's quota on (250 units per
// second per user): an inbox of 10,000 messages in about 4,000 threads is
// brought in by the first sync and then load-more passes until every message
// is stored; then a refresh with nothing new.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Core/config/config.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/stack.h"
#include "platform/google/authorization_archive.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "sync/folder_list_operations.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/multi_refresh_operation.h"
#include "tests/fake_google/fake/quota.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace {

using platform::entity::transaction;

constexpr std::size_t k_messages = 10'000;
constexpr int k_units_per_second = 250;
const std::string k_mail = "bench@example.com";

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

class world {
  public:
    world() {
        auto root = std::filesystem::temp_directory_path() / "kova_sync_bench";
        std::filesystem::remove_all(root);
        for (auto sub : {"home", "data", "config", "cache", "tmp", "store/Files"})
            std::filesystem::create_directories(root / sub);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        VKOConfig::shared().app_file_path = root / "store/Files";

        fake.with_state([&](fake_google::fake_state& s) {
            auto& box = s.add_account(k_mail, "Bench", {"bench-1", "Bench", "User", ""});
            box.create_label({{"name", "Work"}});
            fake_google::generate_messages(box, k_messages, 7, 1'700'000'000'000, 10);
            fake_google::list_request all;
            all.max_results = 500;
            do {
                auto page = box.list_threads(all);
                threads += page.items.size();
                all.page_token = page.next_page_token;
            } while (!all.page_token.empty());
            return 0;
        });
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);

        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "store/KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store);
        store->perform_write_and_wait([&](transaction& tx) {
            account = tx.insert<VKOAccount>();
            account->set_mail(k_mail);
            account->set_order(0);
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            platform::google::AuthorizationState grant;
            grant.access_token = fake.issue_token(k_mail);
            grant.access_token_expiration =
                std::chrono::system_clock::now() + std::chrono::hours(24);
            grant.user_email = k_mail;
            auto bytes = platform::google::archive_authorization(grant);
            account->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        });
        register_thread_list_sync();

        auto folders = std::make_shared<VKOListFoldersConnOperation>();
        folders->account_shadow = shadow();
        run(folders);
        store->perform_write_and_wait([&](transaction& tx) {
            for (auto& f : tx.fetch<VKOFolder>())
                if (f->gmailLabelId() == "INBOX") inbox = f;
        });

        // The quota's waits pass on the fake's clock instead of the wall's.
        auto pair = std::make_shared<VKOServiceFetcherGmailOperation>();
        pair->account_shadow = shadow();
        run(pair);
        pair->typed_result().value()->service->set_delay_scheduler(
            [this](std::chrono::milliseconds delay, std::function<void()> work) {
                waited_ms += delay.count();
                fake.clock().skip_ms(delay.count());
                platform::global_queue().async(std::move(work));
            });
        fake.quota().enable(k_units_per_second);
    }

    ~world() {
        platform::entity::stack::set_default_stack(nullptr);
        fake.stop();
    }

    std::shared_ptr<VKOAccountShadow> shadow() {
        std::shared_ptr<VKOAccountShadow> out;
        store->perform_write_and_wait([&](transaction& tx) {
            out = std::make_shared<VKOAccountShadow>(std::static_pointer_cast<VKOAccount>(
                tx.object_with_id(account->entity(), account->row_id())));
        });
        return out;
    }

    void run(const std::shared_ptr<VKOBaseOperation>& op) { queue.add_operations({op}, true); }

    bool refresh(bool load_more) {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            inbox, std::nullopt, nullptr, std::nullopt, load_more, false);
        run(op);
        return !op->error();
    }

    std::int64_t stored() {
        std::int64_t out = 0;
        store->perform_write_and_wait([&](transaction& tx) { out = tx.count<VKOMessage>(); });
        return out;
    }

    fake_google::fake_server fake;
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOAccount> account;
    std::shared_ptr<VKOFolder> inbox;
    std::size_t threads = 0;
    std::atomic<long long> waited_ms{0};
    platform::operation_queue queue{"sync_bench"};
};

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
    static world w;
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

void quiet_refresh(benchmark::State& state) {
    auto& w = shared_world();
    for (auto _ : state) {
        w.fake.journal().clear();
        w.waited_ms = 0;
        auto start = std::chrono::steady_clock::now();
        if (!w.refresh(false)) state.SkipWithError("the refresh failed");
        std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        report(state, w, seconds.count(), w.waited_ms, 0);
        std::size_t lists = 0;
        for (const auto& e : w.fake.journal().entries())
            if (!e.batch_part && e.path == "/gmail/v1/users/me/threads") ++lists;
        state.counters["list_requests"] = static_cast<double>(lists);
    }
}
BENCHMARK(quiet_refresh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
