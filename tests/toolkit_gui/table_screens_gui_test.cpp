// The GTK table screens over a live store list: change cycles reach the
// rows exactly, a refetch keeps the selected object, and rows step with the
// arrow-key helpers.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <map>

#include "platform/dispatch/queue.h"
#include "platform/layer/appearance.h"
#include "tests/toolkit/items_store.h"
#include "toolkit/controllers/table_screens.h"

namespace kova_test {
namespace {

std::string title_of(const VKOTableItem& item) {
    const auto* text = item ? std::get_if<std::string>(&item->raw("title")) : nullptr;
    return text ? *text : "";
}

class titled_row : public VKOTableCellView {
  public:
    Gtk::Label label;
    std::map<std::int64_t, int>* binds = nullptr;

    titled_row() { append(label); }
    void show_item(const VKOTableItem& item) override {
        VKOTableCellView::show_item(item);
        label.set_text(title_of(item));
        if (binds && item) ++(*binds)[item->row_id()];
    }
};

class items_screen : public VKOCoreTableViewController {
  public:
    std::shared_ptr<platform::entity::main_context> ctx;
    std::map<std::int64_t, int> binds;
    int selection_changes = 0;

    std::shared_ptr<platform::entity::list_monitor> make_monitor() override {
        return std::make_shared<platform::entity::list_monitor>(
            ctx, platform::entity::fetch_request{"Item", {}, {{"rank", true}}});
    }
    VKOTableCellView* make_cell_view(long) override {
        auto* row = Gtk::make_managed<titled_row>();
        row->binds = &binds;
        return row;
    }
    void table_view_selection_did_change() override { ++selection_changes; }
};

class TableScreensTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        platform::set_appearance_override(platform::appearance::light);
        data =
            std::make_unique<items_store>("table_screens_" + std::to_string(++count), item_count);
        screen = std::make_shared<items_screen>();
        screen->ctx = data->ctx;
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(300, 400);
        window->set_child(screen->view());
        screen->post_load_interface();
        window->present();
        ASSERT_TRUE(run_until([&] { return !screen->binds.empty(); }));
        // The first appearance reload is queued: let it run.
        bool drained = false;
        platform::main_queue().async([&] { drained = true; });
        ASSERT_TRUE(run_until([&] { return drained; }));
    }
    void TearDown() override {
        window->unset_child();
        window->destroy();
        window.reset();
        screen.reset();
        data.reset();
        platform::clear_appearance_override();
    }

    // The titles the rows hold, in order.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < screen->rows().size(); ++i)
            out.push_back(title_of(screen->rows().item_at(i)));
        return out;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (auto& o : screen->monitor()->objects()) out.push_back(title_of(o));
        return out;
    }
    static void retitle(platform::entity::transaction& tx, int rank, const std::string& title) {
        items_store::item(tx, rank)->set_raw("title", title);
    }

    static inline int count = 0;
    int item_count = 5;
    std::unique_ptr<items_store> data;
    std::shared_ptr<items_screen> screen;
    std::unique_ptr<Gtk::Window> window;
};

TEST_F(TableScreensTest, ACycleWithADeletionAnInsertionAndAMoveEndsAtTheNewList) {
    ASSERT_TRUE(data->write([](platform::entity::transaction& tx) {
        tx.remove(items_store::item(tx, 10));
        items_store::add(tx, 25);
        items_store::item(tx, 40)->set_raw("rank", std::int64_t{5});
    }));
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"item 0", "item 40", "item 20", "item 25", "item 30"}));
    EXPECT_EQ(shown(), listed());
    for (std::int64_t i = 0; i < screen->rows().size(); ++i)
        EXPECT_EQ(screen->rows().item_at(i), screen->monitor()->object_at(i)) << i;
}

TEST_F(TableScreensTest, ARowReportedUpdatedTwiceIsBoundAgainOnce) {
    std::vector<std::pair<guint, guint>> changes;
    auto rows = screen->rows().list_model();
    auto watch =
        rows->signal_items_changed().connect([&](guint position, guint removed, guint added) {
            changes.emplace_back(position, removed * 10 + added);
        });
    const auto id = screen->rows().row_id_at(2);
    const int bound = screen->binds[id];
    ASSERT_TRUE(data->write([](platform::entity::transaction& tx) { retitle(tx, 20, "twenty"); }));
    EXPECT_EQ(changes, (std::vector<std::pair<guint, guint>>{{2, 11}}));
    EXPECT_EQ(shown()[2], "twenty");
    ASSERT_TRUE(run_until([&] { return screen->binds[id] == bound + 1; }));

    // The same row twice in one cycle: one rebind.
    changes.clear();
    auto& monitor = *screen->monitor();
    screen->list_will_change(monitor);
    screen->object_updated(monitor, nullptr, id, {0, 2});
    screen->object_updated(monitor, nullptr, id, {0, 2});
    screen->list_did_change(monitor);
    EXPECT_EQ(changes, (std::vector<std::pair<guint, guint>>{{2, 11}}));
    watch.disconnect();
}

TEST_F(TableScreensTest, ARefetchKeepsTheSelectedObjectAndAnEqualCopySelectsNothing) {
    auto& table = screen->table_view();
    const auto chosen = screen->object_at_row(3);
    screen->select_item(chosen);
    ASSERT_EQ(table.selected_row(), 3);
    EXPECT_GT(screen->selection_changes, 0);

    screen->monitor()->set_request(platform::entity::fetch_request{"Item", {}, {{"rank", false}}});
    ASSERT_TRUE(run_until([&] { return table.selected_row() == 1; }));
    EXPECT_EQ(screen->selected_item(), chosen);
    EXPECT_EQ(shown().front(), "item 40");

    // The same row read by another context is equal, not the same object.
    auto other = platform::entity::main_context::create(data->store);
    auto copy =
        other->objects().object_with_id(data->store->data_model().entity("Item"), chosen->row_id());
    ASSERT_TRUE(copy);
    table.deselect_all();
    screen->select_item(copy);
    EXPECT_EQ(table.selected_row(), -1);
    EXPECT_FALSE(screen->selected_item());
}

class TableScreensLongListTest : public TableScreensTest {
  protected:
    TableScreensLongListTest() { item_count = 2000; }
};

TEST_F(TableScreensLongListTest, AReloadWithARowSelectedReadsOnlyTheRowsInView) {
    auto& table = screen->table_view();
    screen->select_item(screen->object_at_row(3));
    ASSERT_EQ(table.selected_row(), 3);
    const int made_before = items_made;
    screen->reload_data();
    bool drained = false;
    platform::main_queue().async([&] { drained = true; });
    ASSERT_TRUE(run_until([&] { return drained; }));
    // The list view keeps up to two hundred rows around the view.
    const int read = items_made - made_before;
    EXPECT_LT(read, 500) << "rows of 2000 read by one reload";
    EXPECT_EQ(shown().size(), 2000u);
    EXPECT_EQ(shown()[3], "item 30");

    // A refetch still keeps the selected object selected.
    const auto chosen = screen->object_at_row(1500);
    screen->select_item(chosen);
    screen->monitor()->set_request(platform::entity::fetch_request{"Item", {}, {{"rank", false}}});
    ASSERT_TRUE(run_until([&] { return table.selected_row() == 499; }));
    EXPECT_EQ(screen->selected_item(), chosen);
}

// The cell that shows `title`, mapped; none while its row is out of view.
titled_row* shown_row(Gtk::Widget& top, const std::string& title) {
    std::vector<Gtk::Widget*> pending{&top};
    while (!pending.empty()) {
        auto* widget = pending.back();
        pending.pop_back();
        // The list keeps spare cells of earlier rows, unmapped.
        if (auto* row = dynamic_cast<titled_row*>(widget);
            row && row->get_mapped() && row->label.get_text().raw() == title)
            return row;
        for (auto* c = widget->get_first_child(); c; c = c->get_next_sibling())
            pending.push_back(c);
    }
    return nullptr;
}

// A selected row is brought whole into view once the list has laid it out:
// one selected in the turn it comes in (a label made and chosen at once), at
// the end of the list or in its middle, and one that moves far down while
// selected (a renamed label), which stays selected.
TEST_F(TableScreensLongListTest, ASelectedRowComesIntoViewWhenItArrivesOrMoves) {
    auto& scroll = screen->scroll_view();
    struct change {
        const char* name;
        int rank;        // the row's rank afterwards
        int moved_from;  // its rank before, or -1 for a new row
    };
    const change changes[] = {{"new at the end", 50000, -1},
                              {"new in the middle", 10005, -1},
                              {"moved from the top to the end", 60000, 30}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        scroll.get_vadjustment()->set_value(0);
        ASSERT_TRUE(run_until([&] { return shown_row(scroll, "item 0") != nullptr; }));
        const auto row_of = [&](const std::string& title) -> VKOTableItem {
            for (std::int64_t i = 0; i < screen->rows().size(); ++i)
                if (title_of(screen->rows().item_at(i)) == title) return screen->rows().item_at(i);
            return nullptr;
        };
        std::string title = "item " + std::to_string(c.rank);
        if (c.moved_from < 0) {
            ASSERT_TRUE(data->write(
                [&](platform::entity::transaction& tx) { items_store::add(tx, c.rank); }));
            screen->select_item(row_of(title));
        } else {
            title = "item " + std::to_string(c.moved_from);
            screen->select_item(row_of(title));
            ASSERT_TRUE(data->write([&](platform::entity::transaction& tx) {
                items_store::item(tx, c.moved_from)->set_raw("rank", std::int64_t{c.rank});
            }));
        }
        const auto chosen = row_of(title);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(run_until([&] {
            auto* row = shown_row(scroll, title);
            graphene_rect_t box;
            if (!row || !gtk_widget_compute_bounds(GTK_WIDGET(row->gobj()),
                                                   GTK_WIDGET(scroll.gobj()), &box))
                return false;
            return box.origin.y >= 0 && box.origin.y + box.size.height <= scroll.get_height();
        })) << "row "
            << screen->table_view().selected_row() << " out of view";
        EXPECT_EQ(screen->selected_item(), chosen);
    }
}

TEST_F(TableScreensTest, RowsStepWithinTheTable) {
    auto& table = screen->table_view();
    select_previous_row(table);
    EXPECT_EQ(table.selected_row(), -1) << "up from no selection";
    select_next_row(table);
    EXPECT_EQ(table.selected_row(), 0) << "down from no selection";
    select_previous_row(table);
    EXPECT_EQ(table.selected_row(), 0) << "up from the first";
    table.select_row(4);
    select_next_row(table);
    EXPECT_EQ(table.selected_row(), 4) << "down from the last";
    select_previous_row(table);
    EXPECT_EQ(table.selected_row(), 3);
}

}  // namespace
}  // namespace kova_test
