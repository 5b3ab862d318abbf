// The layer table controller over a real store: its live list reaches the
// table through the monitor updater as animated batches, refetches reload,
// and a changing key cannot leave the table behind the list.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "platform/dispatch/queue.h"
#include "platform/entity/monitor.h"
#include "platform/entity/stack.h"
#include "platform/operation/operation_queue.h"
#include "tests/support/test_env.h"
#include "tests/toolkit/items_store.h"
#include "tests/toolkit/table_fixture.h"
#include "toolkit/controllers/table_view_controller.h"

using namespace platform::entity;

namespace kova_test {
namespace {

// Joins a store of 40 items to a controller shown in the fixture's host. The tests find the items
// at ranks 0, 10, 20 and so on to 390, so row r starts out with rank 10 * r.
class TableControllerTest : public TableTest {
  public:
    void SetUp() override {
        TableTest::SetUp();
        // The counter gives each test in the process a store name of its own.
        data = std::make_unique<items_store>("table_controller_" + std::to_string(++n), 40);
        items = std::make_shared<items_controller>();
        items->ctx = data->ctx;
    }
    void TearDown() override {
        // Queued animations finish while the controller and its table still exist. The controller
        // then goes before the host, and the store, a member of the fixture, outlives both.
        drain();
        items.reset();
        TableTest::TearDown();
    }
    void write(std::function<void(transaction&)> body) {
        // A failed ASSERT leaves only this helper, not the test that called it. Tests read the
        // table as soon as write() returns, without draining first.
        ASSERT_TRUE(data->write(std::move(body)));
    }
    static std::int64_t add(transaction& tx, int rank) { return items_store::add(tx, rank); }
    static std::shared_ptr<object> item(transaction& tx, std::int64_t rank) {
        return items_store::item(tx, rank);
    }
    // Loads the controller and lets the appearance reload that loading queues run.
    void load() {
        items->load_view(host);
        items->post_load_interface();
        bool settled = false;
        // Queued behind what loading has put on the main queue, so once the flag is set that work
        // has run as well.
        platform::main_queue().async([&] { settled = true; });
        ASSERT_TRUE(run_until([&] { return settled; }));
        host->render_frame();
    }
    // Each placed layer shows the monitor's object at its row.
    std::string shown_fault() {
        auto& t = *items->table_view();
        for (const auto& l : t.row_views) {
            // A negative row marks a layer that is not placed at the moment, and it may hold
            // anything.
            if (l->row < 0) continue;
            auto* o = l->object_as<std::shared_ptr<object>>();
            // Compares which object the layer holds, not what it draws. A layer with the right
            // object and an old title passes, so tests of content have to read the cell itself.
            if (!o || *o != items->object_at_row(l->row))
                return "row " + std::to_string(l->row) + " shows another object";
        }
        return {};
    }

    static inline int n = 0;
    std::unique_ptr<items_store> data;
    std::shared_ptr<items_controller> items;
};

TEST_F(TableControllerTest, BeforePostLoadTheTableHasNoDelegateAndNoRows) {
    items->load_view(host);
    auto& t = *items->table_view();
    EXPECT_EQ(t.row_height, 60.0);
    EXPECT_EQ(t.name(), "table");
    // The delegate is attached in post_load_interface, so until then the table counts no rows
    // although the store already has 40.
    EXPECT_TRUE(t.table_delegatex.expired());
    EXPECT_EQ(t.number_of_rows, 0);
    items->post_load_interface();
    EXPECT_EQ(t.number_of_rows, 40);
    EXPECT_EQ(shown_fault(), "");
    // Rows run from 0 to 39; one past the end and -1 both give null instead of failing.
    EXPECT_EQ(items->object_at_row(40), nullptr);
    EXPECT_EQ(items->object_at_row(-1), nullptr);
    EXPECT_EQ(t.dequeue_row_view(45)->object.has_value(), false);
}

TEST_F(TableControllerTest, ACommitBecomesOneAnimatedBatchThatKeepsTheSelection) {
    load();
    auto& t = *items->table_view();
    t.set_row_selected(3, true, false, true, true);
    // Remembered by id because the row changes: the ranks become -5, 1, 10, 20, 30, which moves
    // the chosen item from row 3 to row 4.
    const auto chosen = items->object_at_row(3)->row_id();
    write([&](transaction& tx) {
        add(tx, -5);
        add(tx, 1);
        tx.remove(item(tx, 0));
        item(tx, 20)->set_raw("title", std::string("renamed"));
    });
    // Four changes in one commit count as one update, and the row count goes from 40 to 40 + 2 - 1
    // = 41.
    EXPECT_EQ(items->did_update, 1);
    EXPECT_TRUE(items->monitor_updater()->updaters.empty());
    EXPECT_EQ(t.number_of_rows, 41);
    ASSERT_EQ(t.selected_rows.size(), 1u);
    EXPECT_EQ(items->object_at_row(*t.selected_rows.begin())->row_id(), chosen);
    // The row count and selection are already new while the animation still waits in the queue.
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 1u);
    drain();
    EXPECT_EQ(shown_fault(), "");
    // The one reload is from load(): the commit was applied as a batch.
    EXPECT_EQ(items->reloads, 1);
    EXPECT_EQ(items->object_at_row(*t.selected_rows.begin())->row_id(), chosen);
}

TEST_F(TableControllerTest, MovesAndOffScreenUpdatesQueueNoAnimation) {
    load();
    // Rank 390 is row 39. At 60 a row it starts at 2340, far below a host 300 high.
    write([&](transaction& tx) { item(tx, 390)->set_raw("title", std::string("far away")); });
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 0u);
    EXPECT_EQ(items->did_update, 1);
    EXPECT_TRUE(items->monitor_updater()->updaters.empty());
    write([&](transaction& tx) { item(tx, 30)->set_raw("rank", std::int64_t{-1}); });
    EXPECT_EQ(platform::main_operation_queue().operation_count(), 0u);
    EXPECT_EQ(shown_fault(), "");
    // 30 is the middle of a row 60 high at the top, so the moved layer is in its final place
    // without a drain.
    EXPECT_EQ(items->table_view()->row_view_at(0)->position().y, 30);
}

// The list reports a row that moved and changed in one commit only as moved
// (a change cycle keeps one report per row): its layer still shows what it
// showed before unless the move fills it again.
TEST_F(TableControllerTest, ARowThatMovesAndChangesInOneCommitShowsItsNewContent) {
    // Set before loading, so that the first fill already gives the layers cells to read.
    items->table_view()->use_cells = true;
    load();
    const auto drawn = [&](long row) {
        auto layer = items->table_view()->row_view_at(row);
        auto cell = layer ? std::dynamic_pointer_cast<titled_cell>(layer->cell_view) : nullptr;
        return cell ? cell->title->text().value_or("") : std::string("<no cell>");
    };
    ASSERT_EQ(drawn(3), "item 30");
    write([&](transaction& tx) {
        auto o = item(tx, 30);
        o->set_raw("rank", std::int64_t{-1});
        o->set_raw("title", std::string("moved and renamed"));
    });
    drain();
    EXPECT_EQ(shown_fault(), "");
    EXPECT_EQ(drawn(0), "moved and renamed");
    EXPECT_EQ(drawn(1), "item 0");
}

TEST_F(TableControllerTest, ARefetchReloadsAndLeavesOpenBatches) {
    load();
    auto& t = *items->table_view();
    t.set_row_selected(2, true, false, true, true);
    // A batch opened by hand stands for a change cycle in progress. The refetch must reload around
    // it and leave it in the list.
    items->monitor_updater()->updaters.push_back(std::make_shared<VKOLMNSingleTableUpdater>());
    items->monitor()->refetch();
    EXPECT_EQ(items->reloads, 2);
    EXPECT_TRUE(t.selected_rows.empty());
    EXPECT_EQ(items->monitor_updater()->updaters.size(), 1u);
    items->monitor_updater()->updaters.clear();
}

TEST_F(TableControllerTest, AKeyThatChangesWithinACycleReloadsInsteadOfDrifting) {
    items->changing_key = true;
    load();
    items->monitor_updater()->updaters.push_back(std::make_shared<VKOLMNSingleTableUpdater>());
    // One row added and one removed leave the count at 40, so the count alone could not reveal a
    // table that has drifted. shown_fault() compares the rows themselves.
    write([&](transaction& tx) {
        add(tx, -1);
        tx.remove(item(tx, 100));
    });
    EXPECT_EQ(items->did_update, 0);
    EXPECT_EQ(items->reloads, 2);
    // The batch opened by hand is dropped too, unlike after a refetch, because the reload already
    // shows the final list.
    EXPECT_TRUE(items->monitor_updater()->updaters.empty());
    EXPECT_EQ(items->table_view()->number_of_rows, 40);
    EXPECT_EQ(shown_fault(), "");
}

TEST_F(TableControllerTest, BatchesCollectByKeyWithTheOwnersSection) {
    // The monitor's callbacks driven by hand: two opened cycles, changes to
    // the newest, updates kept only for rows on screen, moves always.
    load();
    auto& u = *items->monitor_updater();
    auto& m = *items->monitor();
    auto o = items->object_at_row(0);
    u.list_will_change(m);
    u.list_will_change(m);
    ASSERT_EQ(u.updaters.size(), 2u);
    // The qualified call takes the base class's key, even if items_controller overrides it.
    EXPECT_EQ(u.updaters[0]->guid, items->VKOLMNTableViewController::updater_guid());
    // The monitor reports section 7, and the batch must hold the table's section 0: {7, 2} becomes
    // {0, 2}.
    u.object_inserted(m, o, o->row_id(), {7, 2});
    u.object_deleted(m, o, o->row_id(), {7, 0});
    u.object_moved(m, o, o->row_id(), {7, 1}, {7, 3});
    u.object_updated(m, o, o->row_id(), {7, 1});
    // Row 30 starts at 1800, outside the view, so this update must leave no entry.
    u.object_updated(m, o, o->row_id(), {7, 30});
    const auto& b = *u.updaters[1];
    EXPECT_TRUE(u.updaters[0]->to_insert.empty());
    ASSERT_EQ(b.to_insert.size(), 1u);
    EXPECT_EQ(b.to_insert[0].index_path, (index_path{0, 2}));
    EXPECT_EQ(b.to_delete[0].index_path, (index_path{0, 0}));
    EXPECT_EQ(b.to_move[0].to_index_path, (index_path{0, 3}));
    // The moved row is filled again, and so is the updated row on screen.
    ASSERT_EQ(b.to_reload.size(), 2u);
    // The move is listed for refilling under its old index 1, not its target 3, and the update of
    // row 1 gives the other entry.
    EXPECT_EQ(b.to_reload[0].index_path.item, 1);
    EXPECT_EQ(b.to_reload[1].index_path.item, 1);
    EXPECT_EQ(b.to_insert[0], (VKOLMNIndexPathObject{o, {0, 2}, std::nullopt}));
    // The two cycles opened by hand are never closed, so their batches are taken away here.
    u.updaters.clear();
}

}  // namespace
}  // namespace kova_test
