// The world of the synchronisation benchmarks: the fake of Google with one
// account whose mailbox the benchmark fills, a store of its own in a fresh
// folder below the temporary folder, the account signed in and its folders
// listed. The REST client's waits pass on the fake's clock: the fake's
// clock jumps ahead by each wait and the work continues at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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
#include "tests/fake_google/fake/server.h"

namespace kova_bench {

using platform::entity::transaction;

// The constructor builds everything in an order that matters: folders and environment first, then
// the filled fake, then the store with a signed-in account, the folder list, and last the replaced
// waits and the quota. After that a benchmark calls refresh() to run one sync pass to its end and
// stored() to see how far it got. Waits add up in waited_ms instead of passing, and it is the
// caller who resets that between phases. Operations go through one queue and get the account as a
// fresh shadow.
inline const std::string k_mail = "bench@example.com";

// A world changes state of the whole process: environment variables, the shared config and the
// default stack. Two of them alive at once would overwrite each other's settings.
class world {
  public:
    // `fill` writes the mailbox; `units_per_second` switches Gmail's quota on.
    world(const std::string& name, const std::function<void(fake_google::mailbox&)>& fill,
          std::optional<int> units_per_second) {
        // Worked out before TMPDIR is changed below; the temporary folder follows that variable,
        // so a second world in the same process would land inside the first one's "tmp".
        auto root = std::filesystem::temp_directory_path() / name;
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
            fill(box);
            fake_google::list_request all;
            all.max_results = 500;
            // Counts the threads page by page, directly in the mailbox and not over HTTP. An empty
            // token asks for the first page and also marks the last, hence the test at the end;
            // 4,000 threads at 500 a page take eight rounds.
            do {
                auto page = box.list_threads(all);
                threads += page.items.size();
                all.page_token = page.next_page_token;
            } while (!all.page_token.empty());
            return 0;
        });
        fake.start();
        // Exported before the store and the client's operations below are created.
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
            // The token comes straight from the fake and is stored in archived form, so the
            // account counts as signed in without any sign-in dialogue.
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
        // Needs the folder operation to have finished, since that is what stores the folders.
        // Without an INBOX label `inbox` stays null, and refresh() has nothing to sync.
        store->perform_write_and_wait([&](transaction& tx) {
            for (auto& f : tx.fetch<VKOFolder>())
                if (f->gmailLabelId() == "INBOX") inbox = f;
        });

        // The quota's waits pass on the fake's clock instead of the wall's.
        auto pair = std::make_shared<VKOServiceFetcherGmailOperation>();
        pair->account_shadow = shadow();
        run(pair);
        // A wait of 2,000 ms adds 2,000 to waited_ms and moves the fake's clock by as much before
        // the work is queued, so the retry already meets the later time. The closure holds `this`,
        // so the world must outlive any work the service may still delay.
        pair->typed_result().value()->service->set_delay_scheduler(
            [this](std::chrono::milliseconds delay, std::function<void()> work) {
                waited_ms += delay.count();
                fake.clock().skip_ms(delay.count());
                platform::global_queue().async(std::move(work));
            });
        // Switched on last, so the set-up above uses up none of the quota.
        if (units_per_second) fake.quota().enable(*units_per_second);
    }

    ~world() {
        platform::entity::stack::set_default_stack(nullptr);
        fake.stop();
    }

    // The account is looked up again by its row id inside the transaction, so the shadow is made
    // from that transaction's own object and its current values.
    std::shared_ptr<VKOAccountShadow> shadow() {
        std::shared_ptr<VKOAccountShadow> out;
        store->perform_write_and_wait([&](transaction& tx) {
            out = std::make_shared<VKOAccountShadow>(std::static_pointer_cast<VKOAccount>(
                tx.object_with_id(account->entity(), account->row_id())));
        });
        return out;
    }

    // Callers read the operation's outcome right after this returns, which relies on `true`
    // waiting for it to finish.
    void run(const std::shared_ptr<VKOBaseOperation>& op) { queue.add_operations({op}, true); }

    // True means the operation ended without an error, not that anything new arrived; compare
    // stored() before and after for that.
    bool refresh(bool load_more) {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            inbox, std::nullopt, nullptr, std::nullopt, load_more, false);
        run(op);
        return !op->error();
    }

    // Counts the messages of the whole store, not just the inbox.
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
    // Declared last and therefore destroyed first, while the fake, the store and the account its
    // operations use still exist.
    platform::operation_queue queue{"bench_world"};
};

}  // namespace kova_bench
