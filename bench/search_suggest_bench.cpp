// Search and sidebar: contacts suggested for a word among 50,000 (from the
// search event to the rows bound), the cost of a keystroke in the field,
// the clean of a search that brought in 2,000 threads, and a sidebar reload
// of 5 accounts with 300 labels each up to its first frame.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "google/account_manager.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "mainwindow/search/search_operations.h"
#include "mainwindow/search/search_suggestions.h"
#include "mainwindow/sidebar/folder_view_controller.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// Wipes the named folder before opening a store in it, so a repeated name starts empty.
// BM_CleanOf2000SearchThreads relies on this, since it asks for the same name on each pass.
std::shared_ptr<platform::entity::stack> fresh_store(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("kova_search_bench_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    return s;
}

// Takes the samples by value, so sorting leaves the caller's list in its order. Without samples it
// returns before any element is read and sets no counters.
void report(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["median_ms"] = ms[ms.size() / 2];
    // The index is rounded down: 80 samples give 76, and 200 give 190. With 20 samples it is 19
    // and with 5 it is 4, so there the figure equals the maximum.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

double since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Each pass sends one word to the suggestion list and draws a frame, so the sample covers the
// query and the display of its rows. Loading the view and drawing its first frame happen before
// the loop.
void BM_SuggestionsAmong50000Contacts(benchmark::State& state) {
    platform::font::set_system_family("DejaVu Sans");
    auto store = fresh_store("contacts");
    store->perform_write_and_wait([](transaction& tx) {
        for (int i = 0; i < 50'000; ++i) {
            auto c = tx.insert<VKOContact>();
            c->set_mail("person" + std::to_string(i) + "@example.org");
            // Given names are unique, while the 97 family names repeat. "Family96", for example,
            // belongs to 515 of the 50,000 contacts.
            c->set_fullName("Given" + std::to_string(i) + " Family" + std::to_string(i % 97));
            // Ranks run from 0 to 999, so 50 contacts share each value and the order among equals
            // also comes into play.
            c->set_rank(i % 1000);
        }
    });
    // The default stack is set before the shared context is taken, because that call is given no
    // store.
    platform::entity::stack::set_default_stack(store);
    auto context = platform::entity::main_context::shared();
    auto host = platform::offscreen_host::create({300, 250}, 1.0);
    auto list = std::make_shared<VKOSearchSuggestionViewController>(context);
    list->load_view(host);
    list->post_load_interface();
    host->render_frame();
    // The words range from one found in every address ("example") to one found in no contact
    // ("zzz"). With 80 passes each of the eight is searched ten times.
    const std::vector<std::string> words = {"given1",  "family4", "person77", "given23",
                                            "example", "zzz",     "family96", "given4567"};
    std::vector<double> ms;
    std::size_t k = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        list->search(words[k++ % words.size()]);
        host->render_frame();
        ms.push_back(since(start));
    }
    report(state, ms);
    // The list goes first because it was built on the context. Then the local reference and the
    // shared one are dropped, and the default stack is cleared last.
    list.reset();
    context.reset();
    platform::entity::main_context::release_shared();
    platform::entity::stack::set_default_stack(nullptr);
}
BENCHMARK(BM_SuggestionsAmong50000Contacts)->Unit(benchmark::kMillisecond)->Iterations(80);

// Needs a display (run under xvfb-run); skipped without one.
void BM_KeystrokeInTheField(benchmark::State& state) {
    // The C check reports a missing display by returning false, so the benchmark can be marked as
    // skipped and left before any widget is made.
    if (!gtk_init_check()) {
        state.SkipWithError("no display");
        return;
    }
    // GTK was started through its C function here, so the tables gtkmm uses to wrap its objects
    // have to be set up separately before the first widget.
    Gtk::init_gtkmm_internals();
    auto field = VKOSearchFieldViewController::make(std::make_shared<VKOAccountManager>());
    std::vector<double> ms;
    std::string text;
    for (auto _ : state) {
        // The text grows by one letter per pass and starts again at 'a' after 'z'. The 200th
        // keystroke therefore sets a text of 200 letters.
        text += char('a' + ms.size() % 26);
        const auto start = clock_type::now();
        // Only the work done during the call is timed. The main loop does not run here, so
        // anything put off to it is not in the sample.
        field->search_field().set_text(text);
        ms.push_back(since(start));
    }
    report(state, ms);
}
BENCHMARK(BM_KeystrokeInTheField)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Every pass needs 2,000 threads to remove, so a new store is filled each time with the clock
// paused.
void BM_CleanOf2000SearchThreads(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store("clean");
        store->perform_write_and_wait([](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail(std::string("a@example.com"));
            for (int i = 0; i < 2000; ++i) {
                auto m = tx.insert<VKOMessage>();
                m->set_account(account);
                m->set_gmailThreadId("t" + std::to_string(i));
                m->set_subject("found " + std::to_string(i));
                // Must come before the two lines below, which reach the thread through the
                // message.
                VKOThreadUtility::attach_message_to_thread(account, m, tx);
                // The index is the same 3 that the clean operation is given further down. It is
                // what marks these threads as belonging to that search.
                m->thread()->set_search_index(3);
                m->thread()->set_search_online(1);
            }
        });
        platform::entity::stack::set_default_stack(store);
        auto clean = std::make_shared<VKOCleanSearchDataOperation>();
        clean->search_index = 3;
        platform::operation_queue queue;
        state.ResumeTiming();
        const auto start = clock_type::now();
        // The true waits for the operation, so the sample spans the whole clean and its error and
        // result can be read afterwards.
        queue.add_operations({clean}, true);
        ms.push_back(since(start));
        state.PauseTiming();
        // The operation's result is the number of threads cleaned. Any other count means that the
        // time stands for different work.
        if (clean->error() || clean->result_as<std::int64_t>() != 2000)
            state.SkipWithError("clean failed");
        platform::entity::stack::set_default_stack(nullptr);
        state.ResumeTiming();
    }
    report(state, ms);
}
BENCHMARK(BM_CleanOf2000SearchThreads)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SidebarReloadFiveAccounts(benchmark::State& state) {
    platform::font::set_system_family("DejaVu Sans");
    auto store = fresh_store("sidebar");
    store->perform_write_and_wait([](transaction& tx) {
        for (int a = 0; a < 5; ++a) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("user" + std::to_string(a) + "@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            account->set_alias(0);
            account->set_order(std::int16_t(a));
            for (int l = 0; l < 300; ++l) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(account);
                // The first folder of each account is its inbox and the other 299 are labels,
                // named Label/1 to Label/299. Over five accounts that makes 1,500 folders.
                f->set_folderType(raw_value(l == 0 ? folder_type::inbox : folder_type::generic));
                f->set_path(l == 0 ? std::string("INBOX") : "Label/" + std::to_string(l));
                f->set_folder_visible(1);
                f->set_gmailThreadsTotal(l);
            }
        }
    });
    // Set before the shared context and the sidebar are created, since neither is handed the store
    // directly.
    platform::entity::stack::set_default_stack(store);
    VKOSidebarServices services;
    services.context = platform::entity::main_context::shared();
    services.manager = std::make_shared<VKOAccountManager>();
    // The refresh callback does nothing, which keeps any work behind it out of the reload.
    services.refresh = [](auto, auto) {};
    auto host = platform::offscreen_host::create({250, 700}, 1.0);
    auto sidebar = std::make_shared<VKOFolderViewController>(services);
    sidebar->load_view(host);
    sidebar->post_load_interface();
    // The first frame is drawn before the loop, so the samples are of a reload in a sidebar that
    // is already showing.
    host->render_frame();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = clock_type::now();
        sidebar->reload_accounts();
        // The frame belongs to the sample: layout and drawing of the reloaded rows count along
        // with the reload.
        host->render_frame();
        ms.push_back(since(start));
    }
    report(state, ms);
    sidebar.reset();
    // The services hold a reference to the shared context too, so they are emptied after the
    // sidebar and before the context is released.
    services = {};
    platform::entity::main_context::release_shared();
    platform::entity::stack::set_default_stack(nullptr);
}
BENCHMARK(BM_SidebarReloadFiveAccounts)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
