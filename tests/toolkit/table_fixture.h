// A layer table of plain rows in an offscreen host, driven by a delegate
// that records what it is told. Row layers carry their row number as their
// object, so a test can check that a placed layer shows its own row.
#pragma once

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/layer/offscreen_host.h"
#include "platform/operation/operation_queue.h"
#include "tests/support/main_loop.h"
#include "tests/toolkit/layer_fixture.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/table/table_view.h"

namespace kova_test {

// A cell that records the swipe hooks it hears.
struct recording_cell : LMNCellView {
    // Not owned. The delegate points this at its own log and so must outlive the cell; while it is
    // null, nothing is recorded.
    std::vector<std::string>* log = nullptr;
    void note(const std::string& s) {
        if (log) log->push_back("cell " + s + " " + std::to_string(row));
    }
    bool bulk = false;
    // Blue while selected, white otherwise, so pixels show the selection.
    void set_selected(bool flag) override {
        LMNCellView::set_selected(flag);
        // Blue is full in both colours, so a pixel test tells them apart by red: 0 when selected,
        // 255 when not.
        set_background(flag ? platform::color{0, 0, 1, 1} : platform::color{1, 1, 1, 1});
    }
    bool is_bulk_swipe(const LMNEvent&) override { return bulk; }
    void begin_slide_out(bool left) override { note(left ? "slide_left" : "slide_right"); }
    void swipe_cancelled() override { note("cancelled"); }
    void set_animating(bool on) override { note(on ? "animating" : "still"); }
};

struct recording_background : LMNRowActionView {
    std::vector<std::string>* log = nullptr;
    void swipe_finished() override {
        if (log) log->push_back("finished " + std::to_string(row));
    }
};

// Answers the table's questions from plain fields that a test sets, and writes what it is told
// into log as short strings. Cells and action views made here write to the same log, so the order
// of events across all of them can be checked.
struct rows_delegate : LMNTableViewProtocol {
    long rows = 0;
    // Rows that table_view_should_select turns down.
    std::set<long> refused;
    std::vector<std::string> log;
    bool cells = false;
    std::shared_ptr<VKOLMNTableSwipeActions> actions = std::make_shared<VKOLMNTableSwipeActions>();
    std::uint8_t outcome = 2;
    VKOLMNTableAnimation removal;
    // The row each object names: the identity of row i is ids[i] (or i).
    std::vector<long> ids;

    // Outside the list the answer is -1, which no row has by default. If ids is filled it must
    // have at least rows entries, as the index is not checked; ids[5] = 1005 makes row 5 name
    // 1005.
    long id_at(long row) const {
        if (row < 0 || row >= rows) return -1;
        return ids.empty() ? row : ids[std::size_t(row)];
    }
    long table_view_number_of_rows(LMNTableView&) override { return rows; }
    LMNRowViewPtr table_view_row_view(LMNTableView& t, long row) override {
        // The layer may come from another row and still carry that row's object, so the object is
        // set each time.
        auto l = t.dequeue_row_view(row);
        l->set_object(id_at(row));
        return l;
    }
    // Goes by the row the layer has now, so a layer given a new row, or a row given a new
    // identity, gets the current object.
    void table_view_will_fill(LMNTableView&, LMNRowView& l) override { l.set_object(id_at(l.row)); }
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override {
        auto c = LMNView::make<recording_cell>();
        c->log = &log;
        return c;
    }
    std::shared_ptr<LMNRowActionView> table_view_make_action_view(LMNTableView&) override {
        auto a = LMNView::make<recording_background>();
        a->log = &log;
        return a;
    }
    void table_view_clicked_row(LMNTableView&, long row, const LMNEvent*) override {
        log.push_back("clicked " + std::to_string(row));
    }
    void table_view_selection_changed(LMNTableView&, long row, bool selected,
                                      bool direct) override {
        // Row 5 selected directly reads "changed 5 on direct"; deselected otherwise, "changed 5
        // off".
        log.push_back("changed " + std::to_string(row) + (selected ? " on" : " off") +
                      (direct ? " direct" : ""));
    }
    void table_view_rows_selected(LMNTableView&, const std::vector<long>& r, bool, bool) override {
        // Records only how many rows came, not which: three rows read "rows 3".
        log.push_back("rows " + std::to_string(r.size()));
    }
    bool table_view_should_select(LMNTableView&, long row, bool) override {
        return !refused.contains(row);
    }
    std::shared_ptr<VKOLMNTableSwipeActions> table_view_swipe_actions(
        LMNTableView&, const std::vector<LMNRowViewPtr>&) override {
        // The same object goes out for any rows, so a test can change actions beforehand.
        return actions;
    }
    std::uint8_t table_view_swipe_outcome(LMNTableView&, LMNRowView&, bool) override {
        return outcome;
    }
    VKOLMNTableAnimation table_view_remove_animation(
        LMNTableView&, LMNRowView&, const std::shared_ptr<VKOLMNTableSwipeActions>&) override {
        return removal;
    }
    void table_view_did_swipe(LMNTableView&, const std::vector<LMNRowViewPtr>& r,
                              bool left) override {
        // The rows follow in the order received: "did_swipe left 4 5".
        std::string s = std::string("did_swipe ") + (left ? "left" : "right");
        for (const auto& l : r) s += " " + std::to_string(l->row);
        log.push_back(s);
    }
    // Hands over the log and leaves it empty, so a test can check the events of one step apart
    // from earlier ones.
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

// Holds the host, the controller whose layer tables are attached to, and one delegate. Tables from
// make_table() share that delegate, so a second one in the same test changes the row count for the
// first as well.
class TableTest : public LayerTest {
  public:
    void SetUp() override {
        LayerTest::SetUp();
        // At scale 1.0 a pixel read from the host has the same coordinates as the layout.
        host = platform::offscreen_host::create({400, 300}, 1.0);
        controller = std::make_shared<LMNNSViewController>();
        controller->load_view(host);
        delegate = std::make_shared<rows_delegate>();
    }
    void TearDown() override {
        // Queued work must finish while the host and delegate are still there.
        drain();
        LayerTest::TearDown();
    }

    std::shared_ptr<LMNTableView> make_table(long rows, double row_height = 30.0,
                                             double width = 400.0) {
        auto t = LMNView::make<LMNTableView>();
        // Height, frame, row count and delegate are all in place before the reload, which lays
        // rows out from them. With the default height of 30, ten rows fill the 300 of the view.
        t->row_height = row_height;
        controller->my_host_layer->attach_subview(t);
        t->set_frame({0, 0, width, 300});
        delegate->rows = rows;
        // The table does not keep its delegate alive; the fixture's member does.
        t->table_delegatex = delegate;
        t->reload_data();
        host->render_frame();
        return t;
    }
    // Runs frames and the main loop until the main operation queue is idle.
    // At least one turn of the main loop runs, so completions due there run.
    void drain() {
        bool turned = false;
        ASSERT_TRUE(run_until([&] {
            // The first call only notes that it was made. The idle check starts with the second,
            // after the loop has turned once.
            if (!std::exchange(turned, true)) return false;
            host->advance(0.1);
            host->render_frame();
            // Both must hold: an animation can still be running when no operation is queued, and
            // the other way round.
            return platform::main_operation_queue().operation_count() == 0 && !host->animating();
        }));
    }

    LMNEvent event(platform::event_type type, platform::point at, unsigned mods = 0) const {
        platform::event e;
        e.type = type;
        e.location = at;
        e.button = 1;
        e.click_count = 1;
        e.modifiers = mods;
        // The event carries a plain pointer to the host, so it must not be used after the fixture
        // is gone.
        return LMNEvent{host.get(), e};
    }
    // A press at the middle of a row, in host coordinates.
    LMNEvent click_at(const LMNTableView& t, long row, unsigned mods = 0) const {
        // Lands 5 below the row's top edge, less the scroll offset. Row 35 at height 30, scrolled
        // by 1000, gives 1055 - 1000 = 55, within its 50 to 80 on screen.
        const double y = t.row_height * double(row) + 5 - t.scroll_view->offset().y;
        return event(platform::event_type::mouse_down, {100, y}, mods);
    }
    LMNEvent key(std::uint32_t keyval, unsigned mods = 0) const {
        auto e = event(platform::event_type::key_down, {0, 0}, mods);
        // event() has no parameter for the key, so it is filled in afterwards.
        e.ns_event->keyval = keyval;
        return e;
    }
    static std::set<long> selection(const LMNTableView& t) {
        // Copied into a std::set so that tests can compare it with a plain list of rows.
        return {t.selected_rows.begin(), t.selected_rows.end()};
    }
    // Every placed layer shows its own row's object and its selection.
    static std::string placement_fault(const LMNTableView& t, const rows_delegate& d) {
        for (const auto& l : t.row_views) {
            // Layers waiting for reuse have a negative row and are left out.
            if (l->row < 0) continue;
            const long* id = l->object_as<long>();
            if (!id || *id != d.id_at(l->row))
                return "row " + std::to_string(l->row) + " shows another object";
            // Checked both ways: a reused layer that still looks selected is as much a fault as a
            // selected row that does not.
            if (l->selected != t.selected_rows.contains(l->row))
                return "row " + std::to_string(l->row) + " shows the wrong selection";
        }
        return {};
    }

    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<LMNNSViewController> controller;
    std::shared_ptr<rows_delegate> delegate;
};

}  // namespace kova_test
