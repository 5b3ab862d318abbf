// The layer table on an offscreen host of 1000 × 900 points at scale 2,
// rows 100 high with two labels and an image:
// - scrolling 100,000 rows top to bottom by wheel steps and pages, the
//   layout and paint of each frame (median and 99th percentile), and the row
//   layers and heap left after the scroll for 1,000 and 100,000 rows;
// - a folder of 100,000 threads behind the table controller: one commit that
//   inserts 5 rows at the top, deletes 2 visible rows and updates 1, timed
//   from the commit notice to the first animated frame, and the applying of
//   its batch (row count, renumbering, selection) alone.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/layer/image.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "toolkit/controllers/table_view_controller.h"
#include "toolkit/layers/label_view.h"

using namespace platform::entity;
using bench_clock = std::chrono::steady_clock;

namespace {

// No window is involved: a scene joins an offscreen host, a controller and a table, and a frame is
// drawn when a benchmark calls render_frame(). The scroll and batch benchmarks feed the table from
// a delegate that knows just a row count, so they measure the table alone. The commit benchmark
// puts a real store, monitor and table controller behind the same kind of cell. Where changes
// animate, finish_animations() moves the host's time forward outside the timed part, so the next
// round meets a table at rest.
constexpr double row_height = 100.0;

// The layers are built and placed once in build_layers(); fill() changes just the texts for the
// current `row`, so a cell can be filled again for another row without new layers.
class thread_cell : public LMNCellView {
  public:
    std::shared_ptr<LMNLabelView> sender = LMNView::make<LMNLabelView>();
    std::shared_ptr<LMNLabelView> subject = LMNView::make<LMNLabelView>();
    std::shared_ptr<LMNView> avatar = LMNView::make<LMNView>();

    void build_layers() override {
        // Static, so all cells share one picture and it doesn't add to the heap per row.
        static const auto picture = platform::image::filled({40, 40}, 2.0, 0xff3366cc);
        // The avatar is centred in the row, (100 - 40) / 2 = 30 from the top, and a radius of 20,
        // half its side, makes it a circle.
        avatar->set_frame({20, 30, 40, 40});
        avatar->set_contents(picture);
        avatar->set_corner_radius(20);
        sender->set_frame({80, 20, 600, 24});
        sender->text_layer->set_font_size(15);
        subject->set_frame({80, 52, 880, 20});
        subject->text_layer->set_font_size(13);
        attach_subview(avatar);
        attach_subview(sender);
        attach_subview(subject);
    }
    void fill() override {
        sender->text_layer->set_string("Sender number " + std::to_string(row));
        subject->text_layer->set_string("A subject line that goes on for a while, row " +
                                        std::to_string(row));
    }
};

// The table learns its size from `rows` alone, so whoever changes the table's content must change
// this number first.
struct rows_delegate : LMNTableViewProtocol {
    long rows = 0;
    long table_view_number_of_rows(LMNTableView&) override { return rows; }
    LMNRowViewPtr table_view_row_view(LMNTableView& t, long row) override {
        return t.dequeue_row_view(row);
    }
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override {
        return LMNView::make<thread_cell>();
    }
};

struct scene {
    std::shared_ptr<platform::offscreen_host> host =
        platform::offscreen_host::create({1000, 900}, 2.0);
    std::shared_ptr<LMNNSViewController> controller = std::make_shared<LMNNSViewController>();
    std::shared_ptr<rows_delegate> delegate = std::make_shared<rows_delegate>();
    std::shared_ptr<LMNTableView> table = LMNView::make<LMNTableView>();

    // The order counts: the view must be loaded before the table can be attached to its layer, and
    // the delegate must know its rows before reload_data() asks for them. The frame at the end
    // takes the first layout and paint out of later measurements.
    explicit scene(long rows) {
        // A named font keeps text widths and layout cost independent of the desktop's font
        // setting.
        platform::font::set_system_family("DejaVu Sans");
        controller->load_view(host);
        table->row_height = row_height;
        table->use_cells = true;
        controller->my_host_layer->attach_subview(table);
        table->set_frame({0, 0, 1000, 900});
        delegate->rows = rows;
        table->table_delegatex = delegate;
        table->reload_data();
        host->render_frame();
    }
};

// Runs the queued row animations to their end.
void finish_animations(platform::offscreen_host& host) {
    // Each turn moves the host's time on by 0.6, draws, and gives the main loop one non-blocking
    // turn so that finished animations can complete. Longer or chained animations simply take more
    // turns, until the queue is empty.
    while (platform::main_operation_queue().operation_count() > 0) {
        host.advance(0.6);
        host.render_frame();
        g_main_context_iteration(nullptr, FALSE);
    }
}

// Takes a copy, because it sorts. The index is p times the size, rounded down and capped: for 20
// values 0.5 gives index 10, and 1.0 gives 20, capped to 19, the maximum. The list must not be
// empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Two wheel events of three steps, then a page, until the end.
void BM_ScrollTopToBottom(benchmark::State& state) {
    for (auto _ : state) {
        scene s(state.range(0));
        std::vector<double> frames;
        // The offset at which the last row touches the bottom of the 900-point view: 1,000 rows of
        // 100 make 100,000, so the end is 99,100.
        const double end = s.table->table_height - 900;
        for (int step = 0; s.table->scroll_view->offset().y < end; ++step) {
            const auto t0 = bench_clock::now();
            // Steps 2, 5, 8 and so on jump by the full height of the view, which replaces every
            // visible row at once; the wheel steps between them bring in few new rows or none.
            if (step % 3 == 2) {
                s.table->scroll_view->scroll_by(LMNScrollView::source_program, nullptr, false,
                                                false, 0, 900);
            } else {
                platform::event wheel;
                wheel.type = platform::event_type::scroll_wheel;
                wheel.delta_y = 3;
                s.table->scroll_view->scroll_wheel(LMNEvent{s.host.get(), wheel});
            }
            // Inside the timed span together with the scroll, so a sample holds the event's
            // handling, the layout and the paint.
            s.host->render_frame();
            frames.push_back(
                std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count());
        }
        malloc_trim(0);
        state.counters["frames"] = double(frames.size());
        state.counters["median_ms"] = percentile(frames, 0.5);
        state.counters["p99_ms"] = percentile(frames, 0.99);
        // Nine rows fill the view. Comparing this figure for 1,000 and 100,000 rows shows whether
        // row views are reused or pile up with the row count.
        state.counters["row_layers"] = double(s.table->row_views.size());
        // Large blocks (cached row surfaces) are mapped apart from the heap arena.
        const auto m = mallinfo2();
        state.counters["heap_kb"] = double(m.uordblks + m.hblkhd) / 1024.0;
    }
}
// One iteration is a whole scroll; the median and percentile come from its many frames, not from
// repeated runs.
BENCHMARK(BM_ScrollTopToBottom)->Arg(1'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ApplyBatch(benchmark::State& state) {
    scene s(100'000);
    // Gives the batch a selection to carry along: five rows come in above row 5 and two above it
    // go, so the selected row moves to 5 + 5 - 2 = 8.
    s.table->set_row_selected(5, true, false, true, true);
    for (auto _ : state) {
        VKOLMNSingleTableUpdater b;
        for (long r = 0; r < 5; ++r) b.to_insert.push_back({nullptr, {0, r}, std::nullopt});
        b.to_delete.push_back({nullptr, {0, 3}, std::nullopt});
        b.to_delete.push_back({nullptr, {0, 4}, std::nullopt});
        b.to_reload.push_back({nullptr, {0, 6}, std::nullopt});
        // Five in and two out make three more. The count has to be right before apply_batch(),
        // since the table asks the delegate for it. The table keeps growing, to 100,030 rows after
        // ten rounds.
        s.delegate->rows += 3;
        s.table->apply_batch(b);
        // Running the animations out isn't part of applying the batch, but has to happen before
        // the next one.
        state.PauseTiming();
        finish_animations(*s.host);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMicrosecond);

// Set `ctx` and `request` before the interface is loaded: make_monitor() builds the monitor from
// them when the base class asks for it.
class threads_controller : public VKOLMNTableViewController {
  public:
    std::shared_ptr<main_context> ctx;
    fetch_request request;
    std::shared_ptr<list_monitor> make_monitor() override {
        return std::make_shared<list_monitor>(ctx, request);
    }
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override {
        return LMNView::make<thread_cell>();
    }
};

struct folder {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kova_table_bench_" + std::to_string(::getpid()));
    std::shared_ptr<stack> s;
    std::shared_ptr<main_context> ctx;
    std::int64_t folder_id = 0;
    // Fixed once, as the zero point for all dates: the initial rows count back from it in steps of
    // 37 seconds, and the benchmark's new rows count forward.
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();

    folder() {
        std::filesystem::create_directories(dir);
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "t.sqlite", std::nullopt, {}, 1);
        s->add_store(storage.store_options());
        s->perform_write_and_wait([&](transaction& tx) {
            auto f = tx.insert<VKOFolder>();
            f->set_path("INBOX");
            folder_id = f->row_id();
            for (int i = 0; i < 100'000; ++i) add(tx, f, start - std::chrono::seconds(i * 37));
        });
        ctx = main_context::create(s);
    }
    // Context, then stack, then files, so that nothing still uses the database when its folder is
    // deleted.
    ~folder() {
        ctx.reset();
        s.reset();
        std::filesystem::remove_all(dir);
    }
    // Used for the initial fill and for the rows inserted later, so new rows differ from the old
    // ones by date alone. Runs inside the caller's transaction, to which `f` must belong.
    static std::shared_ptr<VKOThreadSort> add(transaction& tx, const std::shared_ptr<VKOFolder>& f,
                                              std::chrono::system_clock::time_point when) {
        auto thread = tx.insert<VKOThread>();
        auto row = tx.insert<VKOThreadSort>();
        row->set_thread(thread);
        row->set_folder(f);
        row->set_date(when);
        row->set_day(20261214);
        return row;
    }
    fetch_request request() {
        auto f = ctx->objects().object_with_id(kova_model().entity("VKOFolder"), folder_id);
        return fetch_request{
            "VKOThreadSort", key("folder") == f && key("action_removed") == 0, {{"date", false}}};
    }
};

void BM_CommitToFirstAnimatedFrame(benchmark::State& state) {
    // Static, so the 100,000 rows are inserted once even if the library calls the function again;
    // rows changed by an earlier call stay changed.
    static folder f;
    // The scene is needed for its host; its own table stays empty, and the controller below brings
    // the table that is measured.
    scene s(0);
    auto threads = std::make_shared<threads_controller>();
    threads->ctx = f.ctx;
    threads->request = f.request();
    threads->table_view()->row_height = row_height;
    threads->table_view()->use_cells = true;
    threads->load_view(s.host);
    threads->post_load_interface();
    s.host->render_frame();
    // The commit notice: the main context hears of the commit on the main thread.
    bench_clock::time_point notice;
    auto watch = f.ctx->add_observer([&](const change_set&) { notice = bench_clock::now(); });
    int round = 0;
    std::vector<double> to_frame;
    for (auto _ : state) {
        ++round;
        threads->table_view()->set_row_selected(2, true, false, true, true);
        // A zero time stands for "not heard yet". Cleared before the commit, so the wait below
        // can't end on the notice of an earlier round.
        notice = {};
        f.s->perform_write_and_wait([&](transaction& tx) {
            auto inbox = std::static_pointer_cast<VKOFolder>(
                tx.object_with_id(kova_model().entity("VKOFolder"), f.folder_id));
            // Every round's dates lie above all earlier ones: round 1 adds start plus 10 to 14
            // seconds, round 2 plus 20 to 24. The new rows therefore sort to the top.
            for (int i = 0; i < 5; ++i)
                folder::add(tx, inbox, f.start + std::chrono::seconds(round * 10 + i));
            auto list = tx.fetch(threads->request);
            tx.remove(list.at(3));
            tx.remove(list.at(4));
            // The day differs in each round, 20261216 in the first and 20261217 in the second, so
            // the update is a real change even if the same row is hit again.
            std::static_pointer_cast<VKOThreadSort>(list.at(6))->set_day(20261215 + round);
        });
        while (!notice.time_since_epoch().count()) g_main_context_iteration(nullptr, TRUE);
        // Draws and turns the loop alternately, since the change may still need both to reach the
        // table. It stops once the host reports a running animation, and the time since the notice
        // is taken there.
        while (!s.host->animating()) {
            s.host->render_frame();
            g_main_context_iteration(nullptr, FALSE);
        }
        to_frame.push_back(
            std::chrono::duration<double, std::milli>(bench_clock::now() - notice).count());
        state.PauseTiming();
        finish_animations(*s.host);
        state.ResumeTiming();
    }
    state.counters["notice_to_frame_ms_median"] = percentile(to_frame, 0.5);
    // A share of 1.0 runs into the cap in percentile() and so yields the slowest round.
    state.counters["notice_to_frame_ms_max"] = percentile(to_frame, 1.0);
}
BENCHMARK(BM_CommitToFirstAnimatedFrame)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
