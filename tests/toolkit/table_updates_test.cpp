// Change batches applied to the layer table: numbering and selection at
// once, then one animation per batch on the main operation queue.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/operation/operation_queue.h"
#include "tests/toolkit/table_fixture.h"

namespace kova_test {
namespace {

using platform::entity::index_path;

// Gives each row an id so that a test can tell which item a row shows after a batch. change edits
// the delegate's list and builds the matching batch; apply_batch then renumbers rows and selection
// at once and leaves movement to an operation on the main queue. Tests therefore check selection
// and notices right after change, and final positions after drain.
class TableUpdatesTest : public TableTest {
  public:
    std::shared_ptr<LMNTableView> make_list(long rows) {
        delegate->ids.resize(std::size_t(rows));
        // Ids start equal to the row numbers, so id_at(304) == 302 after a batch means that the
        // item once in row 302 is now in row 304.
        std::iota(delegate->ids.begin(), delegate->ids.end(), 0L);
        return make_table(rows, 30.0);
    }
    // Changes the delegate's list as a monitor cycle would (deleted rows out
    // at old rows, then inserted rows in at new rows) and applies the batch.
    void change(LMNTableView& t, std::vector<long> deleted, std::vector<long> inserted,
                std::vector<long> updated = {}, std::vector<std::pair<long, long>> moved = {}) {
        VKOLMNSingleTableUpdater b;
        auto& ids = delegate->ids;
        std::vector<long> out = deleted;
        std::vector<std::pair<long, long>> in;
        for (long r : deleted) b.to_delete.push_back({nullptr, {0, r}, std::nullopt});
        for (long r : inserted) {
            b.to_insert.push_back({nullptr, {0, r}, std::nullopt});
            in.emplace_back(r, next_id++);
        }
        for (long r : updated) b.to_reload.push_back({nullptr, {0, r}, std::nullopt});
        // A moved row leaves at its old number and comes in at its new one with the same id. The
        // id must be read here, before the erasing below shifts the list.
        for (auto [from, to] : moved) {
            b.to_move.push_back({nullptr, {0, from}, index_path{0, to}});
            out.push_back(from);
            in.emplace_back(to, ids[std::size_t(from)]);
        }
        // Erases from the highest row down, so that the rows still to go keep their numbers.
        std::sort(out.rbegin(), out.rend());
        for (long r : out) ids.erase(ids.begin() + r);
        // Inserts from the lowest row up, so that each new row lands at its final number. With ids
        // 0, 1, 2, 3, 4, 5, deleting row 1 and inserting at 4 gives 0, 2, 3, 4, 1000, 5.
        std::sort(in.begin(), in.end());
        for (auto [r, id] : in) ids.insert(ids.begin() + r, id);
        delegate->rows = long(ids.size());
        t.apply_batch(b);
    }
    long id_selected(const LMNTableView& t) const {
        return t.selected_rows.empty() ? -1 : delegate->id_at(*t.selected_rows.begin());
    }
    // Past the ids of the largest list here, 0 to 999, so an inserted row cannot be mistaken for
    // an old one.
    long next_id = 1000;
};

TEST_F(TableUpdatesTest, DeletingSelectedRowsSelectsTheirSuccessor) {
    struct deletion_case {
        const char* name;
        long rows;
        std::vector<long> selected;
        std::vector<long> deleted;
        std::set<long> after;
        std::vector<std::string> told;
    };
    // When selected rows go, at most the successor's `on` is reported, with no `off` for the
    // removed rows. In the last case row 4 becomes row 3 but is the same item, so nothing is
    // reported.
    const std::vector<deletion_case> cases = {
        {"the selected middle row: the row now at its index", 6, {2}, {2}, {2}, {"changed 2 on"}},
        {"the selected last row: the row above", 6, {5}, {5}, {4}, {"changed 4 on"}},
        {"a selected block of two: the row after the block",
         6,
         {2, 3},
         {2, 3},
         {2},
         {"changed 2 on"}},
        {"a block of three", 8, {2, 3, 4}, {2, 3, 4}, {2}, {"changed 2 on"}},
        {"the only row: nothing", 1, {0}, {0}, {}, {}},
        {"nothing selected: row 0 is chosen", 6, {}, {3}, {0}, {"changed 0 on"}},
        {"an unselected row above: the selection moves up", 6, {4}, {1}, {3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_shared<rows_delegate>();
        auto t = make_list(c.rows);
        t->allow_multiple_selection = true;
        // No take() follows these calls, so the exact comparison below also requires them to tell
        // the delegate nothing.
        for (long r : c.selected) t->set_row_selected(r, true, false, true, true);
        change(*t, c.deleted, {});
        EXPECT_EQ(selection(*t), c.after);
        EXPECT_EQ(delegate->take(), c.told);
        drain();
        EXPECT_EQ(placement_fault(*t, *delegate), "");
        t->remove_from_superlayer();
    }
}

TEST_F(TableUpdatesTest, InsertedRowsDropIntoPlaceAndRemovedRowsSlideLeft) {
    auto t = make_list(20);
    // Held by the test so that the layer can still be examined after the batch has taken its row
    // number away.
    auto doomed = t->row_view_at(1);
    change(*t, {1}, {4});
    auto fresh = t->row_view_at(4);
    ASSERT_TRUE(fresh);
    // The new row starts 20 points above its place, at 115, and ends at 135.
    EXPECT_EQ(fresh->position().y, 4 * 30 + 15 - 20);
    EXPECT_EQ(*fresh->object_as<long>(), 1000);
    EXPECT_EQ(doomed->row, -1);
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 1u);
    // The animation starts after the next frame, from what is on screen.
    ASSERT_TRUE(run_until([&] {
        host->render_frame();
        return host->animating();
    }));
    // Stops part of the way through: presented() is what is on screen, somewhere between the start
    // and the end values.
    host->advance(0.25);
    host->render_frame();
    EXPECT_GT(fresh->presented().position.y, 4 * 30 + 15 - 20);
    EXPECT_LT(doomed->presented().position.x, 200);
    drain();
    EXPECT_EQ(fresh->position().y, 4 * 30 + 15);
    EXPECT_EQ(doomed->position().x, -200);
    EXPECT_EQ(t->row_view_at(2)->position().y, 2 * 30 + 15);
    EXPECT_EQ(placement_fault(*t, *delegate), "");
}

TEST_F(TableUpdatesTest, UpdatesAndMovesAloneQueueNoAnimation) {
    auto t = make_list(30);
    t->set_row_selected(3, true, false, true, true);
    auto was_3 = t->row_view_at(3);
    delegate->ids[5] = 555;
    // Row 200 does not exist in a list of 30; its update must be passed over while row 5 takes its
    // new id.
    change(*t, {}, {}, {5, 200});
    EXPECT_EQ(*t->row_view_at(5)->object_as<long>(), 555);
    change(*t, {}, {}, {}, {{3, 0}});
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 0u);
    EXPECT_EQ(selection(*t), std::set<long>{0});
    // The same layer moves with its row, at once, instead of row 0 getting another one.
    EXPECT_EQ(was_3->row, 0);
    EXPECT_EQ(was_3->position().y, 15);
    EXPECT_EQ(placement_fault(*t, *delegate), "");
}

TEST_F(TableUpdatesTest, AChangeFarAboveTheViewKeepsTheSelectionOnItsRow) {
    auto t = make_list(1000);
    t->allow_multiple_selection = true;
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 300 * 30);
    t->set_row_selected(302, true, false, true, true);
    t->set_row_selected(305, true, false, true, true);
    // Three rows go and five come above the view, a net shift of 2: 302 becomes 304 and 305
    // becomes 307. The lead row shifts too.
    change(*t, {10, 11, 12}, {0, 1, 2, 3, 4});
    EXPECT_EQ(selection(*t), (std::set<long>{304, 307}));
    EXPECT_EQ(delegate->id_at(304), 302);
    EXPECT_EQ(delegate->id_at(307), 305);
    EXPECT_EQ(t->lastx_selected_row, 307);
    drain();
    EXPECT_EQ(placement_fault(*t, *delegate), "");
    for (long r : t->visible_row_indexes(0)) {
        EXPECT_EQ(t->row_view_at(r)->position().y, r * 30 + 15) << r;
    }
}

TEST_F(TableUpdatesTest, RemovalAnimationsFollowTheDelegate) {
    struct removal_case {
        const char* name;
        VKOLMNTableAnimation how;
        double row_x;   // the row layer's centre at the end
        double cell_x;  // its cell's centre while the row moves
        std::vector<std::string> told;
    };
    auto swipe = std::make_shared<VKOLMNTableSwipeActions>();
    // The last two cases differ only in the first flag: true sends the cell left, false right. The
    // notices carry row -1 because the removed row has already lost its number when they are sent.
    const std::vector<removal_case> cases = {
        {"not animated: stays in place",
         {false, false, false, nullptr},
         200,
         200,
         {"cell animating -1", "cell still -1"}},
        {"whole row to the left",
         {},
         -200,
         200,
         {"cell animating -1", "cell animating -1", "cell still -1", "cell still -1"}},
        {"cell to the left",
         {true, true, true, swipe},
         -800,
         -800,
         {"cell slide_left -1", "cell animating -1", "cell animating -1", "finished -1",
          "cell still -1", "cell still -1"}},
        {"cell to the right",
         {false, true, true, swipe},
         800,
         800,
         {"cell slide_right -1", "cell animating -1", "cell animating -1", "finished -1",
          "cell still -1", "cell still -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_shared<rows_delegate>();
        delegate->removal = c.how;
        auto t = LMNView::make<LMNTableView>();
        t->use_cells = t->use_horizontal_swipe = true;
        controller->my_host_layer->attach_subview(t);
        t->set_frame({0, 0, 400, 300});
        delegate->rows = 10;
        t->table_delegatex = delegate;
        t->reload_data();
        host->render_frame();
        auto doomed = t->row_view_at(2);
        delegate->rows = 9;
        VKOLMNSingleTableUpdater b;
        b.to_delete.push_back({nullptr, {0, 2}, std::nullopt});
        delegate->take();
        t->apply_batch(b);
        ASSERT_TRUE(run_until([&] {
            host->render_frame();
            return host->animating();
        }));
        // position() already holds the end value while the animation runs; only presented() would
        // show the way there.
        EXPECT_EQ(doomed->cell_view->position().x, c.cell_x);
        drain();
        EXPECT_EQ(doomed->position().x, c.row_x);
        auto told = delegate->take();
        // Keeps the removed row's notices, which carry -1, and those that begin with `finished`,
        // and drops the rest, such as notices about rows that stay.
        std::erase_if(told, [](const std::string& s) {
            return s.find("-1") == std::string::npos && s.rfind("finished", 0) != 0;
        });
        EXPECT_EQ(told, c.told);
        t->remove_from_superlayer();
    }
}

TEST_F(TableUpdatesTest, BatchesAnimateStrictlyInTurn) {
    auto t = make_list(20);
    change(*t, {0}, {});
    change(*t, {}, {0});
    auto& queue = platform::main_operation_queue();
    EXPECT_EQ(queue.operation_count(), 2u);
    ASSERT_TRUE(run_until([&] {
        host->render_frame();
        return host->animating();
    }));
    // The first batch is moving; the second waits for its end.
    for (int i = 0; i < 4; ++i) {
        // Four steps of 0.1 stay within the first animation, so both batches must still be
        // counted.
        host->advance(0.1);
        host->render_frame();
        run_until([] { return true; });
        EXPECT_EQ(queue.operation_count(), 2u);
    }
    drain();
    EXPECT_EQ(queue.operation_count(), 0u);
    EXPECT_EQ(placement_fault(*t, *delegate), "");
    EXPECT_EQ(t->row_view_at(0)->position().y, 15);
}

TEST_F(TableUpdatesTest, AHiddenTableDoesNotHoldUpAnother) {
    auto t = make_list(20);
    auto hidden_host = platform::offscreen_host::create({400, 300}, 1.0);
    auto hidden_controller = std::make_shared<LMNNSViewController>();
    hidden_controller->load_view(hidden_host);
    auto hidden_delegate = std::make_shared<rows_delegate>();
    hidden_delegate->rows = 20;
    auto hidden = LMNView::make<LMNTableView>();
    hidden_controller->my_host_layer->attach_subview(hidden);
    hidden->set_frame({0, 0, 400, 300});
    hidden->table_delegatex = hidden_delegate;
    hidden->reload_data();
    hidden_host->render_frame();
    // Turned off after one frame, so the rows exist but no further frame is drawn. This table's
    // batch is queued first; if it waited for a frame, the visible table's batch would be stuck
    // behind it.
    hidden_host->set_draws(false);
    hidden_delegate->rows = 19;
    VKOLMNSingleTableUpdater b;
    b.to_delete.push_back({nullptr, {0, 0}, std::nullopt});
    hidden->apply_batch(b);
    change(*t, {0}, {});
    // Only the visible table's frames are run: the hidden batch ends on its own.
    drain();
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 0u);
    EXPECT_EQ(hidden->row_view_at(0)->position().y, 15);
}

TEST_F(TableUpdatesTest, AGoneTableEndsItsQueuedBatch) {
    auto t = make_list(20);
    change(*t, {0}, {});
    t->remove_from_superlayer();
    std::weak_ptr<LMNTableView> weak = t;
    // Drops the test's own pointer while the batch is still queued. The operation must end all the
    // same, or batches of other tables would wait behind it.
    t.reset();
    drain();
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 0u);
}

}  // namespace
}  // namespace kova_test
