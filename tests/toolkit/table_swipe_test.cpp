// Sideways swipes of table rows: the start test, damping, one-sided and
// bulk swipes, and what an armed release does with each outcome.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/toolkit/table_fixture.h"

using platform::event_type;

namespace kova_test {
namespace {

// Plays a swipe by calling begin_drag, mouse_dragged and end_drag on the table itself. drag leaves
// the swipe open so that a test can read positions midway; release ends it and waits for the
// outcome. A swipe carries the selected rows, so a test selects the row before dragging it.
// Positions are centres: in a table 400 wide, a cell at rest is at 200.
class TableSwipeTest : public TableTest {
  public:
    std::shared_ptr<LMNTableView> make_swipe_table(double width = 400.0) {
        auto info = [](const char* name) {
            return std::make_shared<VKOLMNTableSwipeActionInfo>(
                VKOLMNTableSwipeActionInfo{name, {1, 0, 0, 1}, name});
        };
        delegate->actions->swipe_action_info_toward_left = info("archive");
        delegate->actions->swipe_action_info_toward_right = info("trash");
        auto t = LMNView::make<LMNTableView>();
        t->row_height = 30;
        t->use_cells = t->use_horizontal_swipe = true;
        t->allow_multiple_selection = true;
        controller->my_host_layer->attach_subview(t);
        t->set_frame({0, 0, width, 300});
        delegate->rows = 10;
        // The row count is set and the delegate attached before the reload, and one frame is
        // rendered, so that the row layers exist when a test asks for them. Ten rows of 30 fill
        // the 300-point view exactly.
        t->table_delegatex = delegate;
        t->reload_data();
        host->render_frame();
        return t;
    }
    LMNEvent at(double x, double y) const { return event(event_type::mouse_dragged, {x, y}); }
    // Presses at (100, 45) (row 1) and drags by (dx, dy).
    void drag(LMNTableView& t, double dx, double dy = 0) {
        t.begin_drag(at(100, 45));
        t.mouse_dragged(at(100 + dx, 45 + dy));
    }
    // dx is measured from the press, as in drag: 0 lets go at the starting point, which takes the
    // swipe back, and the drag's own dx lets go where the pointer stands.
    void release(LMNTableView& t, double dx) {
        t.end_drag(at(100 + dx, 45));
        drain();
    }
    static double cell_x(const LMNTableView& t, long row) {
        return t.row_view_at(row)->cell_view->position().x;
    }
};

TEST_F(TableSwipeTest, ASwipeStartsOnlyWhenMostlySideways) {
    struct start_case {
        double dx, dy;
        bool starts;
    };
    // The start threshold lies above 9 points and no higher than 12; (12, 15) is long enough but
    // more vertical than sideways.
    for (auto c : {start_case{9, 0, false}, start_case{-9, 0, false}, start_case{12, 15, false},
                   start_case{12, 8, true}, start_case{-12, -8, true}}) {
        SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.dy));
        auto t = make_swipe_table();
        t->set_row_selected(1, true, false, true, true);
        drag(*t, c.dx, c.dy);
        EXPECT_EQ(t->horizontal_swiping, c.starts);
        EXPECT_EQ(t->scroll_view->scroll_enabled, !c.starts);
        // Short of 20 points the cell follows the pointer in full: 212 or 188. Scrolling is off
        // while the swipe lasts and returns on release.
        EXPECT_EQ(cell_x(*t, 1), c.starts ? 200 + c.dx : 200);
        release(*t, 0);
        EXPECT_TRUE(t->scroll_view->scroll_enabled);
        t->remove_from_superlayer();
    }
}

TEST_F(TableSwipeTest, TravelIsDampedBeyondTwentyPointsAndArmsBeyondTheLimit) {
    struct damping_case {
        double width, travel, moved;
    };
    // Travel of 19 points moves the cell 19, while 20 points at width 600 move it 13.1 and 100
    // points at width 400 move it 70. The tolerance below allows for rounded figures.
    for (auto c : {damping_case{400, 19, 19}, damping_case{400, 100, 70}, damping_case{600, 19, 19},
                   damping_case{600, 20, 13.1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.travel));
        auto t = make_swipe_table(c.width);
        t->set_row_selected(1, true, false, true, true);
        drag(*t, -c.travel);
        EXPECT_NEAR(cell_x(*t, 1) - c.width / 2, -c.moved, 0.05);
        release(*t, 0);
        EXPECT_EQ(cell_x(*t, 1), c.width / 2);
        t->remove_from_superlayer();
    }
    // At width 400 the limit lies between these two values. Letting go at 268 cancels; at 269 the
    // delegate is told once and the row takes the left action.
    for (auto [travel, armed] : {std::pair{268.0, false}, std::pair{269.0, true}}) {
        SCOPED_TRACE(travel);
        delegate = std::make_shared<rows_delegate>();
        auto t = make_swipe_table(400);
        t->set_row_selected(1, true, false, true, true);
        drag(*t, -travel);
        release(*t, -travel);
        const auto told = delegate->take();
        EXPECT_EQ(std::count(told.begin(), told.end(), "did_swipe left 1"), armed ? 1 : 0);
        EXPECT_EQ(t->row_view_at(1)->action_view->row_action,
                  armed ? row_action_type::left : row_action_type::cancel);
        t->remove_from_superlayer();
    }
}

TEST_F(TableSwipeTest, ARowMovesOnlyTowardASideWithAnAction) {
    auto t = make_swipe_table();
    delegate->actions->swipe_action_info_toward_right = nullptr;
    t->set_row_selected(1, true, false, true, true);
    drag(*t, 40);
    EXPECT_EQ(cell_x(*t, 1), 200);
    // The same drag goes on past its start, 15 points to the left, and the cell follows: being
    // held on the right does not end the swipe.
    t->mouse_dragged(at(100 - 15, 45));
    EXPECT_EQ(cell_x(*t, 1), 185);
    release(*t, 0);
}

TEST_F(TableSwipeTest, ABulkSwipeCarriesTheRowsAboveAndHoldsToTheRight) {
    auto t = make_swipe_table();
    t->set_row_selected(3, true, false, true, true);
    // Set on the cell of the pressed row: row 3 spans 90 to 120 and the press is at 105. The swipe
    // then takes in rows 0 to 2 as well, four with the pressed one.
    static_cast<recording_cell&>(*t->row_view_at(3)->cell_view).bulk = true;
    t->begin_drag(at(100, 105));
    t->mouse_dragged(at(160, 105));
    EXPECT_TRUE(t->is_bulk);
    EXPECT_EQ(t->bulk_row_numbers, (index_set{0, 1, 2}));
    EXPECT_EQ(t->horizontal_swipe_rows.size(), 4u);
    for (long r : {0, 1, 2, 3}) EXPECT_EQ(cell_x(*t, r), 200) << r;
    // Moving left from there carries every row.
    t->mouse_dragged(at(140, 105));
    // The pointer is still 40 points right of the press, yet the rows now move, since it came back
    // from 160. The expected value uses the table's own rubber_band, so this checks that the rows
    // move together, not how strong the damping is.
    for (long r : {0, 1, 2, 3}) EXPECT_EQ(cell_x(*t, r), 200 + t->rubber_band(40)) << r;
    delegate->take();
    // 300 points is past the arming limit, so the release reports the swipe, without a row number,
    // and the four rows go back with their action cancelled.
    t->mouse_dragged(at(400, 105));
    t->end_drag(at(400, 105));
    drain();
    auto told = delegate->take();
    EXPECT_EQ(told.back(), "did_swipe right");
    for (long r : {0, 1, 2, 3}) {
        EXPECT_EQ(cell_x(*t, r), 200) << r;
        EXPECT_EQ(t->row_view_at(r)->action_view->row_action, row_action_type::cancel);
    }
}

TEST_F(TableSwipeTest, AnArmedReleaseDoesWhatEachRowsOutcomeSays) {
    struct outcome_case {
        std::uint8_t outcome;
        bool left;
        double cell_x;
        row_action_type action;
        std::vector<std::string> told;
    };
    const std::vector<outcome_case> cases = {
        {0, true, 200 + 0, row_action_type::none, {"did_swipe left"}},
        {1, true, 200, row_action_type::cancel, {"cell cancelled 1", "did_swipe left 1"}},
        {2,
         true,
         -800,
         row_action_type::left,
         {"cell cancelled 1", "cell slide_left 1", "finished 1", "did_swipe left 1"}},
        {2,
         false,
         800,
         row_action_type::right,
         {"cell cancelled 1", "cell slide_right 1", "finished 1", "did_swipe right 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.outcome));
        delegate = std::make_shared<rows_delegate>();
        delegate->outcome = c.outcome;
        auto t = make_swipe_table();
        t->set_row_selected(1, true, false, true, true);
        const double travel = c.left ? -300 : 300;
        drag(*t, travel);
        const double displaced = cell_x(*t, 1);
        delegate->take();
        release(*t, travel);
        // Outcome 0 leaves the cell where the swipe put it, so it is compared with the position
        // read before the release. Outcome 1 returns it to 200, and outcome 2 sends it to -800 or
        // 800, twice the table's width.
        EXPECT_EQ(cell_x(*t, 1), c.outcome == 0 ? displaced : c.cell_x);
        EXPECT_EQ(t->row_view_at(1)->action_view->row_action, c.action);
        EXPECT_EQ(delegate->take(), c.told);
        t->remove_from_superlayer();
    }
}

TEST_F(TableSwipeTest, ATouchpadSwipeFollowsTheContentAndNeedsSwipesOn) {
    auto t = make_swipe_table();
    auto pad = [&](double dx, platform::event_phase phase) {
        auto e = event(event_type::scroll_wheel, {100, 45});
        e.ns_event->unit = platform::scroll_unit::points;
        e.ns_event->delta_x = dx;
        e.ns_event->phase = phase;
        return e;
    };
    t->scroll_view_swipe_began(pad(5, platform::event_phase::began));
    EXPECT_EQ(selection(*t), std::set<long>{1});
    t->start_drag_point = {100, 45};
    t->scroll_view_swipe_changed(pad(15, platform::event_phase::changed));
    // The content scrolls left by 15: the row follows it.
    EXPECT_EQ(cell_x(*t, 1), 185);
    t->scroll_view_swipe_ended(pad(0, platform::event_phase::ended));
    drain();
    EXPECT_EQ(cell_x(*t, 1), 200);

    t->use_horizontal_swipe = false;
    // Clears the row chosen by the first half, or the check for an empty selection below would
    // find it.
    t->clear_selection(0, true, false);
    t->scroll_view_swipe_began(pad(5, platform::event_phase::began));
    t->scroll_view_swipe_changed(pad(30, platform::event_phase::changed));
    EXPECT_TRUE(t->selected_rows.empty());
    EXPECT_FALSE(t->horizontal_swiping);
    EXPECT_EQ(cell_x(*t, 1), 200);
}

TEST_F(TableSwipeTest, ASwipeWithNothingSelectedReportsAnEmptyList) {
    auto t = make_swipe_table();
    drag(*t, -300);
    // Past the arming limit with no rows to carry, the swipe is still reported, and that is the
    // only notice.
    EXPECT_TRUE(t->horizontal_swipe_rows.empty());
    release(*t, -300);
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"did_swipe left"});
}

}  // namespace
}  // namespace kova_test
