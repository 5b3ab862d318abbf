// The composer's auto-save tick on the main thread: an unchanged message
// (nothing is read or queued) and a changed one with a 1 MB body (the copy
// of the message and the queueing of its store write; the write itself runs
// on the composer's queue and is not counted).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <filesystem>

#include "Core/config/config.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/window/composer_session.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

void pump_until(const std::function<bool()>& done) {
    const auto until = clock_type::now() + std::chrono::seconds(30);
    while (!done() && clock_type::now() < until) g_main_context_iteration(nullptr, false);
}

struct world {
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOLocalMessage> draft;
    std::unique_ptr<VKOReachability> offline = std::make_unique<VKOReachability>(nullptr);
    std::shared_ptr<VKOComposerSession> session;

    static world& shared() {
        static world w;
        return w;
    }

  private:
    world() {
        auto root = fs::temp_directory_path() / "kova_composer_bench";
        fs::remove_all(root);
        fs::create_directories(root);
        auto& config = VKOConfig::shared();
        config.app_file_path = root / "files";
        config.app_html_composer_path = root / "RenderComposer";
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "Kova.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store);
        std::string body;
        while (body.size() < (1u << 20)) body += "<p>A line of the body, with <b>bold</b>.</p>\n";
        std::shared_ptr<VKOLocalMessage> row;
        store->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("me@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            auto drafts = tx.insert<VKOFolder>();
            drafts->set_account(account);
            drafts->set_folderType(raw_value(folder_type::draft));
            row = tx.insert<VKOLocalMessage>();
            row->set_account(account);
            row->set_sender(account);
            row->set_local_draft(1);
            row->set_zguid("BENCH-DRAFT");
            row->add_folders(drafts);
            row->set_html(body);
            VKOThreadUtility::attach_message_to_thread(account, row, tx);
        });
        draft = std::static_pointer_cast<VKOLocalMessage>(
            platform::entity::main_context::shared()->objects().object_with_id(row->entity(),
                                                                               row->row_id()));
        VKOComposerServices services;
        services.reachability = offline.get();
        services.perform_action = [](vko_action_type, VKOActionManager::arguments) {};
        session =
            std::make_shared<VKOComposerSession>(std::weak_ptr<VKOComposerSurface>(), services);
        session->start(draft, VKOComposerProxyMessageUtility::create_composer_message(draft));
    }
};

void BM_AutoSaveTickUnchanged(benchmark::State& state) {
    auto& w = world::shared();
    std::size_t queued = 0;
    for (auto _ : state) {
        w.session->auto_save();
        queued += w.session->composer_queue.operation_count();
    }
    state.counters["store_writes_queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_AutoSaveTickUnchanged);

void BM_AutoSaveTickChanged(benchmark::State& state) {
    auto& w = world::shared();
    auto& message = *w.session->composer_message;
    for (auto _ : state) {
        message.html += "x";
        message.mark_modified();
        pump_until([&] { return message.is_modified(); });
        const auto start = clock_type::now();
        w.session->auto_save();
        const std::chrono::duration<double> main_thread = clock_type::now() - start;
        state.SetIterationTime(main_thread.count());
        pump_until([&] { return !w.session->auto_saving; });
    }
}
BENCHMARK(BM_AutoSaveTickChanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
