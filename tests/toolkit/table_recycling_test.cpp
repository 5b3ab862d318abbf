// Row layers of the layer table: one layout window of them, reused while
// scrolling, each showing its own row and selection.
#include <gtest/gtest.h>

#include <set>

#include "tests/toolkit/table_fixture.h"

namespace kova_test {
namespace {

class TableRecyclingTest : public TableTest {};

TEST_F(TableRecyclingTest, ScrollingReusesOneLayoutWindowOfLayers) {
    auto t = make_table(10'000, 30.0);
    t->allow_multiple_selection = true;
    // Selected rows spread over the list, so reused layers must change their look.
    for (long r : {3L, 40L, 41L, 500L, 5'000L, 9'990L})
        t->set_row_selected(r, true, false, true, true);
    const std::size_t visible = 300 / 30 + 1;
    const std::size_t window = visible + 2 * LMNTableView::layout_margin;
    auto check = [&](const char* where) {
        SCOPED_TRACE(where);
        EXPECT_LE(t->row_views.size(), window);
        EXPECT_EQ(placement_fault(*t, *delegate), "");
        for (long r : t->visible_row_indexes(0)) EXPECT_TRUE(t->row_view_at(r)) << r;
    };
    check("top");
    for (int step = 0; step < 40; ++step) {
        platform::event wheel;
        wheel.type = platform::event_type::scroll_wheel;
        wheel.delta_y = 3;
        t->scroll_view->scroll_wheel(LMNEvent{host.get(), wheel});
        drain();
    }
    check("after wheel steps");
    for (int page = 0; page < 20; ++page) {
        t->key_down(key(XK_Page_Down));
        drain();
    }
    check("paged down");
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 1e9);
    check("at the end");
    EXPECT_TRUE(t->row_view_at(9'999));
    for (int page = 0; page < 30; ++page) {
        t->key_down(key(XK_Page_Up));
        drain();
    }
    check("paged up");
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 0);
    check("back at the top");
    EXPECT_TRUE(t->row_view_at(3)->selected);
}

TEST_F(TableRecyclingTest, ANewOrReusedLayerForASelectedRowShowsSelected) {
    auto t = make_table(200, 30.0);
    t->set_row_selected(150, true, false, true, true);
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 150 * 30);
    ASSERT_TRUE(t->row_view_at(150));
    EXPECT_TRUE(t->row_view_at(150)->selected);
    EXPECT_EQ(placement_fault(*t, *delegate), "");
}

TEST_F(TableRecyclingTest, AScrolledTableShowsItsSelectionWherePaintedRowsAre) {
    auto t = LMNView::make<LMNTableView>();
    t->row_height = 30;
    t->use_cells = true;
    controller->my_host_layer->attach_subview(t);
    t->set_frame({0, 0, 400, 300});
    delegate->rows = 500;
    t->table_delegatex = delegate;
    t->reload_data();
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 1000);
    t->mouse_down(click_at(*t, 35));
    host->render_frame();
    // Row 35 spans 1050…1080 in the list: 50…80 on screen.
    for (auto [y, selected] : {std::pair{52, true}, std::pair{78, true}, std::pair{47, false},
                               std::pair{83, false}, std::pair{5, false}}) {
        const auto px = host->pixel(20, y);
        EXPECT_EQ(blue_of(px), 255) << y;
        EXPECT_EQ(red_of(px), selected ? 0 : 255) << y;
    }
}

TEST_F(TableRecyclingTest, AReloadFillsTheSameLayersAndDropsThoseTheNewRowsDoNotNeed) {
    auto t = make_table(500, 30.0);
    t->set_row_selected(2, true, false, true, true);
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 3000);
    std::set<const LMNRowView*> before;
    for (const auto& l : t->row_views) before.insert(l.get());
    // Another list: new identities, scrolled back to the top, nothing selected.
    delegate->ids.clear();
    for (long r = 0; r < 500; ++r) delegate->ids.push_back(10'000 + r);
    t->reload_data();
    EXPECT_EQ(t->scroll_view->offset().y, 0);
    EXPECT_TRUE(t->selected_rows.empty());
    EXPECT_EQ(placement_fault(*t, *delegate), "");
    for (const auto& l : t->row_views) EXPECT_TRUE(before.contains(l.get())) << l->row;
    for (long r : t->visible_row_indexes(0)) EXPECT_TRUE(t->row_view_at(r)) << r;

    // A shorter list keeps no layer of the old rows on screen.
    delegate->rows = 3;
    delegate->ids.resize(3);
    t->reload_data();
    EXPECT_EQ(t->row_views.size(), 3u);
    EXPECT_EQ(placement_fault(*t, *delegate), "");
    std::size_t attached = 0;
    for (const auto& sub : t->scroll_view->document->sublayers())
        if (dynamic_cast<const LMNRowView*>(sub.get())) ++attached;
    EXPECT_EQ(attached, 3u);
}

// The objects of rows off screen change without their layers being told (a
// live list applies only updates of rows in view): a placed layer coming
// into view shows its row's object as it is now.
TEST_F(TableRecyclingTest, ARowComingIntoViewFromTheMarginShowsItsObjectAsItIsNow) {
    const struct {
        const char* how;
        double first_top, then_top;  // scroll offsets: where the row waits, then where it shows
        long row;
    } cases[] = {
        {"placed below the view, scrolled down to", 0, 10 * 30, 15},
        {"scrolled out above the view and back", 0, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        delegate->ids.clear();
        auto t = make_table(200, 30.0);
        t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, c.first_top);
        drain();
        if (c.first_top == c.then_top) {
            // The row goes into the margin above the view first.
            t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 8 * 30);
            drain();
        }
        ASSERT_TRUE(t->row_view_at(c.row));
        ASSERT_FALSE(t->visible_row_indexes(0).contains(c.row));
        delegate->ids.resize(200);
        for (long r = 0; r < 200; ++r) delegate->ids[std::size_t(r)] = r;
        delegate->ids[std::size_t(c.row)] = 1000 + c.row;
        t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, c.then_top);
        drain();
        ASSERT_TRUE(t->visible_row_indexes(0).contains(c.row));
        ASSERT_TRUE(t->row_view_at(c.row));
        const long* shown = t->row_view_at(c.row)->object_as<long>();
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, 1000 + c.row);
        t->remove_from_superlayer();
    }
}

TEST_F(TableRecyclingTest, AnEmptyListHasNoLayersAndIsAtTheTop) {
    auto t = make_table(100, 30.0);
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 600);
    delegate->rows = 0;
    t->layout_rows(true, false);
    EXPECT_TRUE(t->row_views.empty());
    EXPECT_EQ(t->scroll_view->offset().y, 0);
    EXPECT_EQ(t->table_height, 0);
}

// Rows filled before the table knew its size (a list whose popover is sized
// by its rows) and rows of a table resized later span the table's width.
TEST_F(TableRecyclingTest, PlacedRowsFollowTheTablesWidth) {
    struct width_case {
        double before, after;
    } cases[] = {{0, 300}, {400, 250}, {120, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after));
        auto t = LMNView::make<LMNTableView>();
        t->row_height = 30;
        t->use_cells = true;
        controller->my_host_layer->attach_subview(t);
        t->set_frame({0, 0, c.before, 300});
        delegate->rows = 4;
        t->table_delegatex = delegate;
        t->reload_data();
        t->set_row_selected(1, true, false, true, true);
        drain();
        t->set_frame({0, 0, c.after, 300});
        drain();
        ASSERT_EQ(t->row_views.size(), 4u);
        for (const auto& l : t->row_views) {
            const auto f = l->frame();
            EXPECT_EQ(f.origin.x, 0) << l->row;
            EXPECT_EQ(f.size.width, c.after) << l->row;
            EXPECT_EQ(f.origin.y, 30.0 * double(l->row)) << l->row;
        }
        // The selected row is blue up to the table's right edge, the others white.
        const int right = int(c.after) - 3;
        EXPECT_EQ(red_of(host->pixel(right, 45)), 0);
        EXPECT_EQ(blue_of(host->pixel(right, 45)), 255);
        EXPECT_EQ(red_of(host->pixel(right, 15)), 255);
        EXPECT_EQ(red_of(host->pixel(right, 75)), 255);
        t->remove_from_superlayer();
        drain();
    }
}

}  // namespace
}  // namespace kova_test
