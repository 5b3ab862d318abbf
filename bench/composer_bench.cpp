// The composer's auto-save tick on the main thread: an unchanged message
// (nothing is read or queued) and a changed one with a 1 MB body (the copy
// of the message and the queueing of its store write; the write itself runs
// on the composer's queue and is not counted).
// Reply on a thread whose message has a 1 MB body, to the editor ready: the
// reply draft made on the composer queue, its window opened by the manager
// and the editor's page loaded and set up, up to the moment keys reach the
// body; a web view started ahead, as the application keeps one (needs a
// display; skipped without one).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Core/config/config.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_operations.h"
#include "composer/drafts/draft_utility.h"
#include "composer/window/composer_manager.h"
#include "composer/window/composer_session.h"
#include "composer/window/ui/composer_window.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "store/in_transaction.h"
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

// Set on the page's first answer after it was set up: scripts run in order,
// so a script sent once the page reported ready answers after the set-up.
struct ready_probe {
    WebKitWebView* view = nullptr;
    bool doc_ready = false, ready = false;
};

void on_page_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto& probe = *static_cast<ready_probe*>(data);
    char* text = jsc_value_to_json(value, 0);
    const bool doc_ready =
        text && std::string(text).find("composer_doc_ready") != std::string::npos;
    g_free(text);
    if (!doc_ready || probe.doc_ready) return;
    probe.doc_ready = true;
    webkit_web_view_evaluate_javascript(
        probe.view, "1", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            if (auto* answer = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                          result, nullptr))
                g_object_unref(answer);
            static_cast<ready_probe*>(data)->ready = true;
        },
        data);
}

void BM_ReplyToEditorReady(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    auto& w = world::shared();
    std::string body;
    while (body.size() < (1u << 20))
        body += "<p>On a day long ago, someone wrote a line of a <b>long</b> thread.</p>\n";
    std::shared_ptr<VKOMessage> received;
    auto info = std::make_shared<VKOComposerInfo>();
    w.store->perform_write_and_wait([&](transaction& tx) {
        auto account = in_transaction(tx, w.draft)->account();
        auto inbox = tx.insert<VKOFolder>();
        inbox->set_account(account);
        inbox->set_folderType(raw_value(folder_type::inbox));
        received = tx.insert<VKOMessage>();
        received->set_account(account);
        received->set_gmailThreadId("18c0ffee");
        received->add_folders(inbox);
        received->set_subject("Quarterly figures");
        received->set_html(body);
        VKOThreadUtility::attach_message_to_thread(account, received, tx);
        info->selected_folder = inbox;
    });
    info->type = composer_type::reply;
    info->reply_message = received;
    auto manager = VKOComposerMacManager::shared();
    VKOComposerServices services;
    services.reachability = w.offline.get();
    services.perform_action = [](vko_action_type, VKOActionManager::arguments) {};
    services.default_sender = [] { return std::optional<std::string>(); };
    manager->composer_services = services;
    // As the application does: a web view started ahead for the next editor.
    VKOComposerWKWebView::keep_one_started();
    std::vector<double> to_window, to_doc_ready;
    for (auto _ : state) {
        pump_until([] { return VKOComposerWKWebView::has_started_view(); });
        const auto start = clock_type::now();
        auto create = std::make_shared<VKODraftCreateDataOperation>();
        create->composer_info = info;
        create->set_complete_block([manager](const std::shared_ptr<VKOBaseOperation>& op) {
            manager->launch_composer(op);
        });
        manager->composer_queue.add_operation(create);
        pump_until([&] { return manager->composer_count() == 1; });
        if (manager->composer_count() != 1) return state.SkipWithError("no composer opened");
        to_window.push_back(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        auto controller = manager->composers().back();
        auto web = controller->composer()->editor_view_controller()->web_view_controller();
        ready_probe probe;
        probe.view = WEBKIT_WEB_VIEW(web->composer_wk_web_view().widget()->gobj());
        auto* content = webkit_web_view_get_user_content_manager(probe.view);
        const auto handler = g_signal_connect(content, "script-message-received::cmsg",
                                              G_CALLBACK(on_page_message), &probe);
        pump_until([&] { return probe.doc_ready; });
        to_doc_ready.push_back(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        pump_until([&] { return probe.ready; });
        const std::chrono::duration<double> elapsed = clock_type::now() - start;
        g_signal_handler_disconnect(content, handler);
        if (!probe.ready) return state.SkipWithError("the editor never got ready");
        state.SetIterationTime(elapsed.count());
        // Each reply starts from the one received message, as a user's does.
        auto draft = controller->composer()->session()->draft();
        controller->close_now();
        pump_until([&] { return manager->composer_count() == 0; });
        w.store->perform_write_and_wait([&](transaction& tx) {
            if (auto row = in_transaction(tx, draft)) tx.remove(row);
        });
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    state.counters["at_window_ms"] = median(to_window);
    state.counters["at_doc_ready_ms"] = median(to_doc_ready);
    manager->composer_services = {};
    VKOComposerWKWebView::release_started();
}
BENCHMARK(BM_ReplyToEditorReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
