// The Actions window over 10,000 stored actions: opening to its first frame,
// a commit changing one action until its row is bound again (and nothing
// else changes), and a cached action description look-up. Needs a display.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <filesystem>

#include "actions/action_utility.h"
#include "actions/ui/action_window.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"

namespace {

using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// Holds the only reference the benchmarks keep to the window's controller. Closing clears it, and
// the benchmarks wait for that after cancel(). The address check keeps the closing of some other
// controller from dropping this one.
class Owner : public VKOManageWindowControllerProtocol {
  public:
    std::shared_ptr<VKOActionWindowController> kept;
    void window_controller_closed(VKOGenericWindowController& c) override {
        if (kept.get() == &c) kept.reset();
    }
};

// Turns the main loop without blocking until done() holds. It also returns after ten seconds with
// done() still false and does not tell the caller.
void pump_until(const std::function<bool()>& done) {
    auto* context = g_main_context_default();
    const auto give_up = clock_type::now() + std::chrono::seconds(10);
    while (!done() && clock_type::now() < give_up) g_main_context_iteration(context, FALSE);
}

double since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// 10,000 actions in a fresh store, set as the default one.
std::shared_ptr<platform::entity::stack> action_store() {
    // Built on the first call and shared by later ones, so changes committed by one benchmark stay
    // for the next. GTK is initialised here too, which is why the window benchmarks call this
    // before they open anything.
    static std::shared_ptr<platform::entity::stack> store = [] {
        gtk_init();
        Gtk::init_gtkmm_internals();
        auto dir = std::filesystem::temp_directory_path() / "kova_action_window_bench";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        s->add_store(storage.store_options());
        s->perform_write_and_wait([](transaction& tx) {
            // Even numbers become trash and odd ones archive, 5,000 of each. Dates lie one second
            // apart, so no two actions tie when ordered by date.
            for (int i = 0; i < 10'000; ++i) {
                auto action = tx.insert<VKOAction>();
                action->set_action_type(std::string(action_type_raw_value(
                    i % 2 ? vko_action_type::archive : vko_action_type::trash)));
                action->set_date(platform::entity::date(std::chrono::seconds(1'700'000'000 + i)));
            }
        });
        platform::entity::stack::set_default_stack(s);
        return s;
    }();
    return store;
}

void BM_ActionWindowOpensToItsFirstFrame(benchmark::State& state) {
    action_store();
    auto owner = std::make_shared<Owner>();
    double opening = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        show_action_window(owner->kept, owner);
        opening += since(start);
        bool painted = false;
        // A widget has a frame clock only once it is realised, so this may be null at first and is
        // asked for again on each turn of the loop.
        auto clock = owner->kept->window()->get_frame_clock();
        pump_until([&] {
            if (!clock) clock = owner->kept->window()->get_frame_clock();
            return clock != nullptr;
        });
        auto painting = clock->signal_paint().connect([&] { painted = true; });
        pump_until([&] { return painted; });
        // since() gives milliseconds and the library expects seconds. Closing the window comes
        // after this line and is not counted.
        state.SetIterationTime(since(start) / 1000.0);
        // The handler refers to this round's local flag, so it must be gone before the round ends.
        painting.disconnect();
        owner->kept->cancel();
        pump_until([&] { return !owner->kept; });
    }
    // Making the window, the list and the rows, before GTK maps and paints it.
    state.counters["open_ms"] = opening / double(state.iterations());
}
BENCHMARK(BM_ActionWindowOpensToItsFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_ACommitReachesItsRow(benchmark::State& state) {
    auto store = action_store();
    auto owner = std::make_shared<Owner>();
    show_action_window(owner->kept, owner);
    auto& table =
        dynamic_cast<VKOActionTableViewController&>(*owner->kept->content_view_controller());
    // The condition never holds, so this runs the loop for the full ten seconds, letting the
    // window's first loading settle before changes are counted.
    pump_until([] { return false; });
    int changes = 0, rebinds = 0;
    auto rows = table.rows().list_model();
    // Each signal counts as a change, but only one row replaced by one row counts as a rebind. A
    // counter of 1.0 changes per commit means 50 commits gave 50 signals and no others.
    auto watch = rows->signal_items_changed().connect([&](guint, guint removed, guint added) {
        ++changes;
        if (removed == 1 && added == 1) ++rebinds;
    });
    const auto id = table.rows().row_id_at(3);
    int round = 0;
    for (auto _ : state) {
        // Read before the commit, so a rebind delivered while the write is still going on is not
        // missed.
        const int before = rebinds;
        store->perform_write_and_wait([&](transaction& tx) {
            auto action = std::static_pointer_cast<VKOAction>(
                tx.object_with_id(store->data_model().entity(VKOAction::entity_name), id));
            // The value differs from the one before in each round: 50 rounds store 1 to 50, and a
            // hundredth would wrap to 0.
            action->set_action_retry(static_cast<std::int16_t>(++round % 100));
        });
        // The clock starts once the write has returned, so the figure covers the way from commit
        // to row and not the write itself.
        const auto start = clock_type::now();
        pump_until([&] { return rebinds > before; });
        state.SetIterationTime(since(start) / 1000.0);
    }
    state.counters["changes_per_commit"] = double(changes) / double(state.iterations());
    watch.disconnect();
    owner->kept->cancel();
    pump_until([&] { return !owner->kept; });
}
BENCHMARK(BM_ACommitReachesItsRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CachedUiInfoLookUp(benchmark::State& state) {
    // Looked up once before the loop, so that building the description is not part of the timing.
    VKOActionUtility::ui_info(vko_action_type::archive);
    for (auto _ : state)
        benchmark::DoNotOptimize(&VKOActionUtility::ui_info(vko_action_type::archive));
}
BENCHMARK(BM_CachedUiInfoLookUp)->Unit(benchmark::kNanosecond);

}  // namespace
