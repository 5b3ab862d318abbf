// Recipient suggestions among 50,000 contacts: from a character typed into
// the To row to the list showing its matches (the row's handler, the search
// and the list's refresh, all of the main thread's part included), one
// character at a time as a user types names. Needs a display (run under
// xvfb-run); skipped without one.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "composer/header/recipients_pane.h"
#include "composer/header/suggestions.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/ui/token_field.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/setup/store_setup.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// One benchmark types words into a real recipients pane in a real window and turns the main loop
// itself, since no application object runs it. The expected number of matches for every prefix is
// counted from the store beforehand, and a keystroke is finished when the list holds that number
// and is shown or hidden accordingly. The steps build on each other: each adds one character to
// what the field already holds, so they must run in order. The store lives in this folder, which
// is emptied before the run and removed by main() at the end.
const fs::path k_root = fs::temp_directory_path() / "kova_suggestions_bench";

std::shared_ptr<platform::entity::stack> contacts_store() {
    fs::remove_all(k_root);
    fs::create_directories(k_root);
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(k_root / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    s->perform_write_and_wait([](transaction& tx) {
        for (int i = 0; i < 50'000; ++i) {
            auto c = tx.insert<VKOContact>();
            c->set_mail("person" + std::to_string(i) + "@example.org");
            c->set_fullName("Given" + std::to_string(i) + " Family" + std::to_string(i % 97));
            c->set_rank(i % 1000);
        }
    });
    return s;
}

// How many contacts the list should show for the text.
std::size_t matches(platform::entity::stack& store, const std::string& text) {
    std::size_t n = 0;
    store.perform_write_and_wait([&](transaction& tx) {
        n = tx.fetch(VKOContactQueryUtility::contact_search_clauses(text, std::nullopt).request)
                .size();
    });
    return n;
}

// The condition is tested first, so one that already holds returns true without a turn of the
// loop. The turns don't block, because a blocking one could sleep past the limit when no event
// arrives.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > until) return false;
        g_main_context_iteration(nullptr, false);
    }
    return true;
}

void pump_pending() {
    // The cap of 1000 turns ends the loop even if some source is ready again each time, as a
    // running animation may be.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, false);
}

void BM_TypedCharacterToSuggestions(benchmark::State& state) {
    // Unlike gtk_init(), this returns false without a display instead of ending the process, so
    // the benchmark can be skipped before anything is built.
    if (!gtk_init_check()) {
        state.SkipWithError("no display");
        return;
    }
    // GTK was started through its C call and there is no Gtk::Application, so gtkmm's wrapper
    // types have to be registered here before the first widget is made.
    Gtk::init_gtkmm_internals();
    auto store = contacts_store();
    platform::entity::stack::set_default_stack(store);

    // What is typed: names and mails, a character at a time; each prefix
    // is one measurement, with the expected count found beforehand.
    const std::vector<std::string> words = {"given12", "family4", "person777", "zzz", "given2345"};
    struct step {
        std::string word;
        std::size_t prefix;
        std::size_t expected;
    };
    // The five words give 7 + 7 + 9 + 3 + 9 = 35 steps, so 200 iterations go through them five
    // times and then 25 steps further. No contact contains a "z", which makes "zzz" the case of an
    // empty result.
    std::vector<step> steps;
    for (const auto& w : words)
        for (std::size_t n = 1; n <= w.size(); ++n)
            steps.push_back({w, n, matches(*store, w.substr(0, n))});

    auto message = std::make_shared<VKOComposerProxyMessage>();
    auto pane = VKOComposerRecipientsViewController::create();
    pane->composer_message = message;
    Gtk::Window window;
    window.set_default_size(600, 400);
    window.set_child(pane->view());
    pane->restore_expanded_state();
    pane->fill_rows();
    window.present();
    // A width above 0 means the row has been laid out, so the first keystroke doesn't pay for the
    // window's first layout.
    pump_until([&] { return pane->to_recipients->view().get_width() > 0; },
               std::chrono::seconds(10));
    pump_pending();
    auto& field = pane->to_recipients->field_token();
    field.grab_focus();

    // To the list showing its first rows (what is in view, the best ranked
    // first) and to the list holding every match.
    std::vector<double> ms, first_ms;
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& s = steps[k++ % steps.size()];
        // A new word starts from an empty field and a closed list. The pump lets the handlers of
        // the clearing run before the clock for the first character starts.
        if (s.prefix == 1) {
            state.PauseTiming();
            pane->close_suggestion_window();
            field.get_buffer()->set_text("");
            pump_pending();
            state.ResumeTiming();
        }
        const auto start = clock_type::now();
        // Only the newest character goes in: for "given12" at prefix 3 that is the "v", after the
        // "gi" of the two steps before.
        field.get_buffer()->insert_interactive_at_cursor(s.word.substr(s.prefix - 1, 1));
        // With fewer matches than a page, all of them are waited for; with none, the wait is for a
        // hidden list.
        const std::size_t first_rows = std::min<std::size_t>(
            s.expected, VKOComposerSuggestionWindowController::first_page_rows);
        pump_until(
            [&] {
                // Read again on every check, since the controller may come into being while the
                // loop turns; a null one counts as not ready.
                auto* list = pane->suggestion_window_controller.get();
                return list && list->count() >= first_rows &&
                       list->is_visible() == (s.expected > 0);
            },
            std::chrono::seconds(10));
        first_ms.push_back(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        const bool shown = pump_until(
            [&] {
                auto* list = pane->suggestion_window_controller.get();
                return list && list->count() == s.expected &&
                       list->is_visible() == (s.expected > 0);
            },
            std::chrono::seconds(10));
        // Measured from the same start as the first rows, so this time includes theirs.
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        if (!shown) {
            state.SkipWithError(("no list for " + s.word.substr(0, s.prefix)).c_str());
            break;
        }
        // UseManualTime() takes the time from here, in seconds, while the samples are in
        // milliseconds.
        state.SetIterationTime(ms.back() / 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(first_ms.begin(), first_ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 200 samples this is index 190, and the median above is index 100. The bound keeps
        // the index inside a short list left by an early stop.
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["max_ms"] = ms.back();
        state.counters["first_rows_median_ms"] = first_ms[first_ms.size() / 2];
        state.counters["first_rows_p95_ms"] =
            first_ms[std::min(first_ms.size() - 1, first_ms.size() * 95 / 100)];
    }
    // Events still queued by the closing are handled while the pane exists; the pane then goes
    // before the shared context and the default stack.
    pane->close_suggestion_window();
    window.destroy();
    pump_pending();
    pane.reset();
    platform::entity::main_context::release_shared();
    platform::entity::stack::set_default_stack(nullptr);
}
// The fixed count also keeps the library from calling the function repeatedly to find one, which
// would rebuild the 50,000 contacts each time.
BENCHMARK(BM_TypedCharacterToSuggestions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    // Set before GTK starts, as GSK reads it when it chooses a renderer. Cairo draws in software,
    // so the times don't depend on a graphics driver.
    setenv("GSK_RENDERER", "cairo", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(k_root);
    return 0;
}
