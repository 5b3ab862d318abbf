// The layer engine on an offscreen host of 1000 × 800 points at scale 2 with
// ten rows of two labels and an image each: a scrolling frame, a cold full
// paint, one button repainted, and 10,000 changes in one transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/layer/transaction.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"
#include "toolkit/layers/label_view.h"
#include "toolkit/scroll/scroll_view.h"

namespace {

// Measures the drawing of a small mail-like scene in memory. Each benchmark builds its own scene,
// and all but the cold paint draw it once before the loop, so that their figures leave out the
// first full paint. Changes are made inside a block that holds a transaction, and the block closes
// before the host renders the frame.
constexpr double row_height = 100.0;

struct scene {
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<LMNNSViewController> controller;
    std::shared_ptr<LMNScrollView> scroll;
    std::shared_ptr<LMNButtonView> button;
    // Holds the sender labels only, one for each row; the subject labels are reachable just
    // through their rows.
    std::vector<std::shared_ptr<LMNLabelView>> labels;
};

std::shared_ptr<LMNLabelView> make_label(const std::string& text, platform::rect frame,
                                         double size) {
    auto label = LMNView::make<LMNLabelView>();
    label->set_frame(frame);
    label->text_layer->set_string(text);
    label->text_layer->set_font_size(size);
    return label;
}

scene make_scene() {
    // Set before the first label is made, so that the labels' text uses the same family
    // throughout.
    platform::font::set_system_family("DejaVu Sans");
    scene s;
    s.host = platform::offscreen_host::create({1000, 800}, 2.0);
    s.controller = std::make_shared<LMNNSViewController>();
    s.controller->load_view(s.host);
    s.scroll = LMNView::make<LMNScrollView>();
    s.scroll->set_frame({0, 0, 1000, 800});
    s.scroll->knob_visibility = knob_visibility::vertical;
    s.controller->my_host_layer->attach_subview(s.scroll);
    auto avatar = platform::image::filled({40, 40}, 2.0, 0xff3366cc);
    for (int i = 0; i < 10; ++i) {
        auto row = LMNView::make<LMNView>();
        // Rows are stacked by index: row 9 starts at 900 and ends at 1000, which is 200 points
        // more than the 800-point viewport and leaves room to scroll.
        row->set_frame({0, i * row_height, 1000, row_height});
        auto icon = LMNView::make<LMNView>();
        icon->set_frame({20, 30, 40, 40});
        icon->set_contents(avatar);
        // Half of the 40-point side, which makes the icon a circle.
        icon->set_corner_radius(20);
        row->attach_subview(icon);
        auto sender = make_label("Sender number " + std::to_string(i), {80, 20, 600, 24}, 15);
        auto subject =
            make_label("A subject line that goes on for a while, row " + std::to_string(i),
                       {80, 52, 880, 20}, 13);
        row->attach_subview(sender);
        row->attach_subview(subject);
        s.labels.push_back(sender);
        s.scroll->insert_document_view(row, 100, false);
    }
    // Comes after the loop because the document's size depends on the rows inserted.
    s.scroll->fit_document_to_content();
    s.button = LMNView::make<LMNButtonView>();
    s.button->set_frame({940, 740, 40, 40});
    // Attached to the host layer and not to the scroll view's document, so the button stays in
    // place while the rows scroll.
    s.controller->my_host_layer->attach_subview(s.button);
    return s;
}

void BM_ScrollFrame(benchmark::State& state) {
    auto s = make_scene();
    s.host->render_frame();
    double y = 0;
    for (auto _ : state) {
        // The offset runs 3, 6 and so on up to 192, then returns to 0. It stays below the 200
        // points by which the rows exceed the viewport, so each step is a real move.
        y = y >= 190 ? 0 : y + 3;
        {
            platform::transaction t;
            t.set_disable_actions(true);
            s.scroll->scroll_to_origin(LMNScrollView::source_wheel, false, 0, y);
            s.scroll->layout_knobs();
        }
        s.host->render_frame();
    }
}
BENCHMARK(BM_ScrollFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ColdFullPaint(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Built anew with the clock paused, so that the timed frame is the first one this host
        // renders.
        auto s = make_scene();
        state.ResumeTiming();
        s.host->render_frame();
    }
}
BENCHMARK(BM_ColdFullPaint)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ButtonRepaint(benchmark::State& state) {
    auto s = make_scene();
    s.host->render_frame();
    bool on = false;
    for (auto _ : state) {
        // Flipped on each pass so that the button is never given the status it already has, which
        // could leave nothing to repaint.
        on = !on;
        {
            platform::transaction t;
            t.set_disable_actions(true);
            s.button->render_status(on ? button_status::on : button_status::off);
        }
        s.host->render_frame();
    }
}
BENCHMARK(BM_ButtonRepaint)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Times the changes alone; the frame that follows is rendered with the clock paused and serves to
// count paints. Each of the ten labels is written 1,000 times a round, and its last write decides
// what the frame shows.
void BM_TenThousandChangesInOneTransaction(benchmark::State& state) {
    auto s = make_scene();
    s.host->render_frame();
    int round = 0;
    int paints = 0;
    for (auto _ : state) {
        ++round;
        {
            platform::transaction t;
            t.set_disable_actions(true);
            for (int i = 0; i < 10000; ++i) {
                auto& label = *s.labels[std::size_t(i % 10)];
                // A label's index has the same parity as i, so its opacity is constant within a
                // round and flips in the next: label 0 gets 0.5 in round 1 and 1.0 in round 2.
                label.set_opacity(((i + round) % 2) ? 0.5 : 1.0);
                // The point (380, 32) is the centre of the sender's frame, 80 + 600 / 2 and 20 +
                // 24 / 2. The remainder moves x by 0 to 6, and adding the round makes the final x
                // differ from the round before.
                label.set_position({380.0 + (i + round) % 7, 32});
            }
        }
        state.PauseTiming();
        const int before = s.host->frames_painted();
        s.host->render_frame();
        paints += s.host->frames_painted() - before;
        state.ResumeTiming();
    }
    // A value of 1 means that a whole round of changes cost a single paint.
    state.counters["paints_per_round"] = double(paints) / double(round);
}
BENCHMARK(BM_TenThousandChangesInOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
