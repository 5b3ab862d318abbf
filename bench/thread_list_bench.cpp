// The thread list with its real rows on an offscreen host of 380 × 900
// points (the pane's width) at scale 2, over a store of 100,000 threads:
// - scrolling top to bottom by wheel steps and pages: the fill, layout and
//   paint of each frame (median and 99th percentile), and the row layers and
//   heap left afterwards, for 1,000 and 100,000 threads;
// - a folder switch, from the selection to the first painted frame (and, into
//   the big folder, until the list has read all its rows in the background);
// - a commit archiving the selected thread, from the commit notice to the
//   first animated frame;
// - a click on a row until the account manager's listeners hear of it;
// - the scroll in a GTK window, frame times from its frame clock.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtkmm/init.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include "Core/preferences/preference_data.h"
#include "Core/utilities/color_manager.h"
#include "mainwindow/thread_list/message_view_controller.h"
#include "platform/entity/main_context.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "platform/ui/layer_widget.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/sort_thread_utility.h"

using namespace platform::entity;
using bench_clock = std::chrono::steady_clock;

namespace {

double ms_since(bench_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double heap_kb() {
    const auto m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / 1024.0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// One account with an inbox of `threads` threads and a sent folder of 1,000,
// each thread one message from one of 200 senders.
struct world {
    std::filesystem::path dir;
    std::shared_ptr<stack> s;
    std::shared_ptr<main_context> ctx;
    std::int64_t inbox_id = 0, sent_id = 0;
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();

    explicit world(int threads) {
        dir = std::filesystem::temp_directory_path() /
              ("kova_thread_list_bench_" + std::to_string(::getpid()) + "_" +
               std::to_string(threads));
        std::filesystem::create_directories(dir);
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "t.sqlite", std::nullopt, {}, 1);
        s->add_store(storage.store_options());
        s->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail(std::string("ann@example.com"));
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            auto folder = [&](folder_type type, const char* path) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(account);
                f->set_folderType(raw_value(type));
                f->set_path(std::string(path));
                return f;
            };
            auto inbox = folder(folder_type::inbox, "INBOX");
            auto sent = folder(folder_type::sent, "SENT");
            inbox_id = inbox->row_id();
            sent_id = sent->row_id();
            std::vector<std::shared_ptr<VKOAddress>> senders;
            for (int i = 0; i < 200; ++i) {
                auto a = tx.insert<VKOAddress>();
                a->set_mail("sender" + std::to_string(i) + "@example.com");
                a->set_fullName("Sender Number " + std::to_string(i));
                senders.push_back(a);
            }
            for (int i = 0; i < threads; ++i)
                add(tx, i < 1000 ? std::vector{inbox, sent} : std::vector{inbox},
                    senders[std::size_t(i % 200)], start - std::chrono::minutes(i * 7), i);
        });
        ctx = main_context::create(s);
    }
    ~world() {
        ctx.reset();
        s.reset();
        std::filesystem::remove_all(dir);
    }
    static void add(transaction& tx, const std::vector<std::shared_ptr<VKOFolder>>& folders,
                    const std::shared_ptr<VKOAddress>& from,
                    std::chrono::system_clock::time_point when, int i) {
        auto thread = tx.insert<VKOThread>();
        auto m = tx.insert<VKOMessage>();
        m->set_thread(thread);
        m->set_from(from);
        m->set_date(when);
        m->set_subject("A subject line that goes on for quite a while, number " +
                       std::to_string(i));
        m->set_snippet(
            std::string("The first words of the message, long enough for two lines "
                        "of snippet in the row of the thread list, and then some."));
        m->set_unread(i % 3 == 0 ? 1 : 0);
        m->set_attachmentExternalCount(i % 5 == 0 ? 1 : 0);
        for (const auto& f : folders) {
            m->add_folders(f);
            thread->add_folders(f);
            auto row = tx.insert<VKOThreadSort>();
            row->set_thread(thread);
            row->set_folder(f);
            row->set_message(m);
            row->set_date(when);
            row->set_day(VKOSortThreadUtility::day_number(when));
        }
    }
    std::shared_ptr<VKOFolder> folder(std::int64_t id) {
        return std::static_pointer_cast<VKOFolder>(
            ctx->objects().object_with_id(kova_model().entity("VKOFolder"), id));
    }
};

class heard : public VKOAccountManagerEventProtocol {
  public:
    bench_clock::time_point at;
    void account_event(const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
                       const std::vector<std::shared_ptr<VKOThread>>&, account_event_type,
                       bool) override {
        at = bench_clock::now();
    }
};

// The list of the world's inbox on `host`, as the main window makes it.
std::shared_ptr<VKOMessageViewController> make_list(
    world& w, const std::shared_ptr<VKOAccountManager>& manager,
    const std::shared_ptr<platform::layer_host>& host) {
    platform::font::set_system_family("DejaVu Sans");
    VKOColorManager::shared().build_light_palette();
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{4});
    VKOMessageListServices services;
    services.context = w.ctx;
    services.manager = manager;
    services.perform = [](vko_action_type, VKOMessageListServices::threads) {};
    services.refresh = [](std::shared_ptr<VKOMultipleRefreshInfo>,
                          VKOMessageListServices::refresh_done) {};
    services.cycle_active = [] { return false; };
    services.reachable_now = [] { return true; };
    manager->select_folder(w.folder(w.inbox_id), false);
    auto list = std::make_shared<VKOMessageViewController>(services);
    list->load_view(host);
    list->post_load_interface();
    return list;
}

struct scene {
    world& w;
    std::shared_ptr<platform::offscreen_host> host =
        platform::offscreen_host::create({380, 900}, 2.0);
    std::shared_ptr<VKOAccountManager> manager = std::make_shared<VKOAccountManager>();
    std::shared_ptr<VKOMessageViewController> list;
    std::shared_ptr<heard> listener = std::make_shared<heard>();

    explicit scene(world& source) : w(source) {
        list = make_list(w, manager, host);
        manager->multi_delegate.add(listener);
        host->render_frame();
        // The rows past the first page arrive from a background read.
        wait_for_every_row();
    }
    void wait_for_every_row() {
        while (!list->monitor()->complete()) g_main_context_iteration(nullptr, TRUE);
    }
    void finish_animations() {
        for (int i = 0; i < 50 && (platform::main_operation_queue().operation_count() > 0 ||
                                   host->animating());
             ++i) {
            host->advance(0.6);
            host->render_frame();
            g_main_context_iteration(nullptr, FALSE);
        }
    }
};

// One step of the scroll: two wheel steps, then a page.
void scroll_step(LMNTableView& table, platform::layer_host& host, int step) {
    if (step % 3 == 2) {
        table.scroll_view->scroll_by(LMNScrollView::source_program, nullptr, false, false, 0, 900);
        return;
    }
    platform::event wheel;
    wheel.type = platform::event_type::scroll_wheel;
    wheel.delta_y = 3;
    table.scroll_view->scroll_wheel(LMNEvent{&host, wheel});
}

world& big_world() {
    static world w(100'000);
    return w;
}

void BM_ThreadListScroll(benchmark::State& state) {
    static world small(1'000);
    world& w = state.range(0) == 1'000 ? small : big_world();
    for (auto _ : state) {
        scene s(w);
        auto& table = *s.list->table_view();
        malloc_trim(0);
        state.counters["heap_before_kb"] = heap_kb();
        std::vector<double> frames;
        const double end = table.table_height - 900;
        for (int step = 0; table.scroll_view->offset().y < end; ++step) {
            const auto t0 = bench_clock::now();
            scroll_step(table, *s.host, step);
            s.host->render_frame();
            frames.push_back(ms_since(t0));
            // The loop turns between frames, as under the frame clock: what a
            // frame left for later (ended scroll transactions) runs there.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        malloc_trim(0);
        state.counters["frames"] = double(frames.size());
        state.counters["median_ms"] = percentile(frames, 0.5);
        state.counters["p99_ms"] = percentile(frames, 0.99);
        state.counters["row_layers"] = double(table.row_views.size());
        state.counters["heap_kb"] = heap_kb();
    }
}
BENCHMARK(BM_ThreadListScroll)->Arg(1'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

// The same scroll in a GTK window under the display (Xvfb in practice): one
// step per frame of the widget's frame clock, wheel steps and pages as
// above, through the top 1,500 frames and the last 1,500. Reported: the
// interval between frames by the clock's frame times, and the work of each
// frame, from the clock's update phase to the end of its paint; and the
// process's processor time per frame, every thread counted: under Xvfb the
// toolkit's GL renderer rasterises in threads of this process, and on a busy
// machine the wall clock also counts the wait for a processor.
void BM_ThreadListScrollGtk(benchmark::State& state) {
    if (!gtk_init_check()) {
        state.SkipWithError("no display");
        return;
    }
    Gtk::init_gtkmm_internals();
    auto& w = big_world();
    auto manager = std::make_shared<VKOAccountManager>();
    Gtk::Window window;
    auto* widget = Gtk::make_managed<platform::layer_widget>();
    window.set_child(*widget);
    window.set_default_size(380, 900);
    auto list = make_list(w, manager, widget->host());
    widget->set_receiver(list);
    window.present();
    while (widget->frames_painted() == 0 || !list->monitor()->complete())
        g_main_context_iteration(nullptr, TRUE);
    auto& table = *list->table_view();
    for (auto _ : state) {
        std::vector<double> intervals, work;
        auto* clock = widget->get_frame_clock()->gobj();
        const double end = table.table_height - 900;
        int step = 0, frames = 0;
        gint64 last_frame = 0;
        bench_clock::time_point update_at;
        auto on_update =
            +[](GdkFrameClock*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); };
        std::function<void()> update = [&] {
            update_at = bench_clock::now();
            if (frames == 1'500)
                table.scroll_view->scroll_to(LMNScrollView::source_program, false, 0,
                                             end - 1'500.0 * 900 / 3);
            scroll_step(table, *widget->host(), step++);
        };
        std::function<void()> painted = [&] {
            work.push_back(ms_since(update_at));
            const auto t = gdk_frame_clock_get_frame_time(clock);
            if (last_frame) intervals.push_back(double(t - last_frame) / 1000.0);
            last_frame = t;
            ++frames;
        };
        const auto u = g_signal_connect(clock, "update", G_CALLBACK(on_update), &update);
        const auto p = g_signal_connect(clock, "after-paint", G_CALLBACK(on_update), &painted);
        const double cpu_before = process_cpu_ms();
        gdk_frame_clock_begin_updating(clock);
        while (frames < 3'000 && table.scroll_view->offset().y < end)
            g_main_context_iteration(nullptr, TRUE);
        gdk_frame_clock_end_updating(clock);
        g_signal_handler_disconnect(clock, u);
        g_signal_handler_disconnect(clock, p);
        state.counters["frames"] = double(frames);
        state.counters["height"] = widget->get_height();
        state.counters["interval_median_ms"] = percentile(intervals, 0.5);
        state.counters["interval_p99_ms"] = percentile(intervals, 0.99);
        state.counters["work_median_ms"] = percentile(work, 0.5);
        state.counters["work_p99_ms"] = percentile(work, 0.99);
        state.counters["cpu_per_frame_ms"] = (process_cpu_ms() - cpu_before) / double(frames);
    }
    window.destroy();
}
BENCHMARK(BM_ThreadListScrollGtk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FolderSwitchToFirstFrame(benchmark::State& state) {
    auto& w = big_world();
    scene s(w);
    bool to_sent = true;
    std::vector<double> times, to_inbox, to_every_row;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        s.manager->select_folder(w.folder(to_sent ? w.sent_id : w.inbox_id), false);
        s.host->render_frame();
        times.push_back(ms_since(t0));
        state.PauseTiming();
        if (!to_sent) {
            to_inbox.push_back(times.back());
            // Until the list knows all its rows (read off the main thread).
            s.wait_for_every_row();
            to_every_row.push_back(ms_since(t0));
        }
        to_sent = !to_sent;
        s.finish_animations();
        state.ResumeTiming();
    }
    state.counters["median_ms"] = percentile(times, 0.5);
    state.counters["max_ms"] = percentile(times, 1.0);
    // The switches into the folder of 100,000 threads alone.
    state.counters["to_inbox_median_ms"] = percentile(to_inbox, 0.5);
    state.counters["to_inbox_max_ms"] = percentile(to_inbox, 1.0);
    state.counters["to_inbox_every_row_median_ms"] = percentile(to_every_row, 0.5);
}
BENCHMARK(BM_FolderSwitchToFirstFrame)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ArchiveSelectedToFirstAnimatedFrame(benchmark::State& state) {
    auto& w = big_world();
    // Told before the list's own monitor, so the time includes its work.
    bench_clock::time_point notice;
    auto watch = w.ctx->add_observer([&](const change_set&) { notice = bench_clock::now(); });
    scene s(w);
    std::vector<double> to_frame;
    for (auto _ : state) {
        auto selected = std::dynamic_pointer_cast<VKOThreadSort>(s.list->object_at_row(0));
        const auto id = selected->row_id();
        notice = {};
        w.s->perform_write_and_wait([&](transaction& tx) {
            std::static_pointer_cast<VKOThreadSort>(
                tx.object_with_id(kova_model().entity("VKOThreadSort"), id))
                ->set_action_removed(1);
        });
        while (!notice.time_since_epoch().count()) g_main_context_iteration(nullptr, TRUE);
        while (!s.host->animating()) {
            s.host->render_frame();
            g_main_context_iteration(nullptr, FALSE);
        }
        to_frame.push_back(ms_since(notice));
        state.PauseTiming();
        s.finish_animations();
        state.ResumeTiming();
    }
    state.counters["notice_to_frame_ms_median"] = percentile(to_frame, 0.5);
    state.counters["notice_to_frame_ms_max"] = percentile(to_frame, 1.0);
}
BENCHMARK(BM_ArchiveSelectedToFirstAnimatedFrame)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ClickToListeners(benchmark::State& state) {
    auto& w = big_world();
    scene s(w);
    platform::event click;
    click.type = platform::event_type::mouse_down;
    click.button = 1;
    click.click_count = 1;
    long row = 1;
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        click.location = {190, double(row) * VKOMessageViewController::row_height + 50};
        const LMNEvent e{s.host.get(), click};
        s.list->table_view()->select_row_with_event(row, &e, LMNTableView::direction::none);
        times.push_back(std::chrono::duration<double, std::milli>(s.listener->at - t0).count());
        row = row == 1 ? 2 : 1;
    }
    state.counters["median_ms"] = percentile(times, 0.5);
    state.counters["p99_ms"] = percentile(times, 0.99);
}
BENCHMARK(BM_ClickToListeners)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
