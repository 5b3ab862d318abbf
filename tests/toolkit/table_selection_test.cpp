// Selection of the layer table: clicks with Shift, Ctrl and Alt, keys,
// select-all, clicks below the last row, refused rows and reloads; the row
// assistive technologies are told has the keyboard's attention, and the
// focus ring drawn around it.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/layer/focus_ring.h"
#include "platform/layer/renderer.h"

#include "tests/toolkit/table_fixture.h"

using platform::event_type;

namespace kova_test {
namespace {

constexpr unsigned shift = platform::modifier_shift;
constexpr unsigned ctrl = platform::modifier_control;
constexpr unsigned alt = platform::modifier_alt;

// One row of the rule table. The test runs `before`, throws away what the delegate recorded, runs
// `act`, then compares the selection, the anchor and the exact, ordered list of notices.
struct selection_case {
    const char* name;
    bool multiple;
    std::function<void(TableTest&, LMNTableView&)> before;
    std::function<void(TableTest&, LMNTableView&)> act;
    std::set<long> selected;
    // Compared with lastx_selected_row. An empty selection also expects 0 here, so only `selected`
    // tells row 0 from no row.
    long anchor;
    std::vector<std::string> told;  // after `before`
};

// Hands mouse and key events straight to a table and reads the result in three places: the
// selected rows, the lead row in lastx_selected_row, and the delegate's record of what it was
// told. take() empties that record, so calling it after the setup leaves only the notices of the
// step under test.
class TableSelectionTest : public TableTest {
  protected:
    // Sends the press alone; no mouse-up follows, so the tests expect the selection to change on
    // mouse-down.
    void click(LMNTableView& t, long row, unsigned mods = 0) {
        t.mouse_down(click_at(t, row, mods));
    }
    void press(LMNTableView& t, std::uint32_t keyval, unsigned mods = 0) {
        t.key_down(key(keyval, mods));
    }
};

TEST_F(TableSelectionTest, ClicksAndKeysFollowTheSelectionRules) {
    using T = TableTest;
    // The cases get the fixture as a TableTest&, through which the click and press of this class
    // cannot be called. These lambdas hide those members and build the event from the fixture
    // passed in.
    auto click = [](T& f, LMNTableView& t, long row, unsigned mods) {
        t.mouse_down(f.click_at(t, row, mods));
    };
    auto press = [](T& f, LMNTableView& t, std::uint32_t k, unsigned mods) {
        t.key_down(f.key(k, mods));
    };
    auto none = [](T&, LMNTableView&) {};
    const std::vector<selection_case> cases = {
        {"shift click with nothing selected selects the row",
         true,
         none,
         [&](T& f, LMNTableView& t) { click(f, t, 4, shift); },
         {4},
         4,
         {"clicked 4", "changed 4 on direct"}},
        {"shift click from anchor 3 to 7 selects the range with one notice",
         true,
         [&](T& f, LMNTableView& t) { click(f, t, 3, 0); },
         [&](T& f, LMNTableView& t) { click(f, t, 7, shift); },
         {3, 4, 5, 6, 7},
         3,
         {"clicked 7", "changed 7 on direct"}},
        {"shift click upward from anchor 5 keeps the anchor",
         true,
         [&](T& f, LMNTableView& t) { click(f, t, 5, 0); },
         [&](T& f, LMNTableView& t) { click(f, t, 2, shift); },
         {2, 3, 4, 5},
         5,
         {"clicked 2", "changed 2 on direct"}},
        {"shift click on a selected row changes nothing",
         true,
         [&](T& f, LMNTableView& t) {
             // Leaves rows 3 to 5 selected with anchor 3. The Shift-click on row 4, already
             // selected, does not shrink the range to 3..4; only the click itself is reported.
             click(f, t, 3, 0);
             click(f, t, 5, shift);
         },
         [&](T& f, LMNTableView& t) { click(f, t, 4, shift); },
         {3, 4, 5},
         3,
         {"clicked 4"}},
        {"shift without multiple selection is a plain click",
         false,
         [&](T& f, LMNTableView& t) { click(f, t, 3, 0); },
         [&](T& f, LMNTableView& t) { click(f, t, 6, shift); },
         {6},
         6,
         {"clicked 6", "changed 6 on direct"}},
        {"ctrl click on a selected row deselects it",
         true,
         [&](T& f, LMNTableView& t) {
             // Selects {2, 4} with the lead on 4. Taking row 2 away afterwards leaves the lead on
             // 4 instead of moving it to the clicked row.
             click(f, t, 2, 0);
             click(f, t, 4, ctrl);
         },
         [&](T& f, LMNTableView& t) { click(f, t, 2, ctrl); },
         {4},
         4,
         {"clicked 2", "changed 2 off direct"}},
        {"ctrl click adds a row",
         true,
         [&](T& f, LMNTableView& t) { click(f, t, 2, 0); },
         [&](T& f, LMNTableView& t) { click(f, t, 8, ctrl); },
         {2, 8},
         8,
         {"clicked 8", "changed 8 on direct"}},
        {"alt click selects nothing",
         true,
         none,
         [&](T& f, LMNTableView& t) { click(f, t, 2, alt); },
         {},
         0,
         {}},
        {"a plain click inside a multiple selection keeps it",
         true,
         [&](T& f, LMNTableView& t) {
             // Selects 2 to 4 from anchor 2. The plain press on row 3 then reports a click but no
             // change, and the anchor stays on 2.
             click(f, t, 2, 0);
             click(f, t, 4, shift);
         },
         [&](T& f, LMNTableView& t) { click(f, t, 3, 0); },
         {2, 3, 4},
         2,
         {"clicked 3"}},
        {"a plain click elsewhere replaces the selection",
         true,
         [&](T& f, LMNTableView& t) {
             // Rows 2 and 3 drop out without an `off` notice of their own; the one `on` notice for
             // row 6 stands for the whole replacement.
             click(f, t, 2, 0);
             click(f, t, 3, ctrl);
         },
         [&](T& f, LMNTableView& t) { click(f, t, 6, 0); },
         {6},
         6,
         {"clicked 6", "changed 6 on direct"}},
        {"down with nothing selected selects row 1",
         false,
         none,
         [&](T& f, LMNTableView& t) { press(f, t, XK_Down, 0); },
         {1},
         1,
         {"clicked 1", "changed 1 on direct"}},
        {"up with nothing selected selects row 0",
         false,
         none,
         [&](T& f, LMNTableView& t) { press(f, t, XK_Up, 0); },
         {0},
         0,
         {"clicked 0", "changed 0 on direct"}},
        {"K moves down, J moves up",
         false,
         [&](T& f, LMNTableView& t) { click(f, t, 5, 0); },
         [&](T& f, LMNTableView& t) {
             press(f, t, XK_k, 0);
             press(f, t, XK_k, 0);
             press(f, t, XK_j, 0);
         },
         {6},
         6,
         {"clicked 6", "changed 6 on direct", "clicked 7", "changed 7 on direct", "clicked 6",
          "changed 6 on direct"}},
        {"J and K with any modifier are not handled",
         true,
         [&](T& f, LMNTableView& t) { click(f, t, 5, 0); },
         [&](T& f, LMNTableView& t) {
             for (unsigned m : {shift, ctrl, alt, shift | ctrl}) {
                 EXPECT_FALSE(t.key_down(f.key(XK_j, m)));
                 EXPECT_FALSE(t.key_down(f.key(XK_k, m)));
             }
         },
         {5},
         5,
         {}},
        {"shift down from 5 twice then shift up shrinks from below",
         true,
         [&](T& f, LMNTableView& t) {
             // With the keys, lastx_selected_row follows the moving end, unlike after a
             // Shift-click: 5, 6, 7, then back to 6. The change notice names row 7, which is given
             // up, while the click notice names the new lead.
             click(f, t, 5, 0);
             press(f, t, XK_Down, shift);
             press(f, t, XK_Down, shift);
         },
         [&](T& f, LMNTableView& t) { press(f, t, XK_Up, shift); },
         {5, 6},
         6,
         {"clicked 6", "changed 7 off direct"}},
        {"shift up from 7 twice then shift down shrinks from above",
         true,
         [&](T& f, LMNTableView& t) {
             click(f, t, 7, 0);
             press(f, t, XK_Up, shift);
             press(f, t, XK_Up, shift);
         },
         [&](T& f, LMNTableView& t) { press(f, t, XK_Down, shift); },
         {6, 7},
         6,
         {"clicked 6", "changed 5 off direct"}},
        {"down on the last row keeps it",
         false,
         [&](T& f, LMNTableView& t) { click(f, t, 19, 0); },
         [&](T& f, LMNTableView& t) { press(f, t, XK_Down, 0); },
         {19},
         19,
         {"clicked 19"}},
        {"ctrl+A selects every row with one notice",
         true,
         none,
         [&](T& f, LMNTableView& t) { EXPECT_TRUE(t.key_down(f.key(XK_a, ctrl))); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         19,
         {"rows 20"}},
        {"ctrl+A without multiple selection is handled and changes nothing",
         false,
         [&](T& f, LMNTableView& t) { click(f, t, 2, 0); },
         [&](T& f, LMNTableView& t) { EXPECT_TRUE(t.key_down(f.key(XK_a, ctrl))); },
         {2},
         2,
         {}},
        {"a click below the last row empties the selection",
         true,
         [&](T& f, LMNTableView& t) {
             // The loop passes *this, whose class derives from TableSelectionTest, so the downcast
             // holds. Ten rows of 20 points end at 200, which leaves room below them in the view.
             // The clicks come after reload_data because a reload clears the selection.
             static_cast<TableSelectionTest&>(f).delegate->rows = 10;
             t.reload_data();
             click(f, t, 8, 0);
             click(f, t, 9, ctrl);
         },
         [&](T& f, LMNTableView& t) {
             // With 20 rows, y 250 would hit row 12; with ten it is below the end at 200. The
             // delegate hears `off` for each row and then once more with row -1, and no click is
             // reported.
             t.mouse_down(f.event(event_type::mouse_down, {100, 250}));
         },
         {},
         0,
         {"changed 8 off", "changed 9 off", "changed -1 off"}},
        {"a refused row is neither selected nor deselected",
         true,
         [&](T& f, LMNTableView& t) {
             // Row 3 is selected before it joins the refused rows, otherwise this click would not
             // select it.
             click(f, t, 3, 0);
             static_cast<TableSelectionTest&>(f).delegate->refused = {3, 5};
         },
         [&](T& f, LMNTableView& t) {
             // The refused plain click is still reported as a click, but it does not clear the
             // selection either, so row 3 survives. The Ctrl-click on 6 then adds to it: {3, 6}.
             click(f, t, 5, 0);
             click(f, t, 6, ctrl);
         },
         {3, 6},
         6,
         {"clicked 5", "clicked 6", "changed 6 on direct"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the refused rows and the changed row count that an earlier case may have left on
        // the delegate.
        delegate = std::make_shared<rows_delegate>();
        auto t = make_table(20, 20.0);
        t->allow_multiple_selection = c.multiple;
        c.before(*this, *t);
        delegate->take();
        c.act(*this, *t);
        EXPECT_EQ(selection(*t), c.selected);
        EXPECT_EQ(t->lastx_selected_row, c.anchor);
        EXPECT_EQ(delegate->take(), c.told);
        EXPECT_EQ(placement_fault(*t, *delegate), "");
        // One fixture and its host serve all the cases; without this, the next table would join
        // this one in the same tree.
        t->remove_from_superlayer();
    }
}

// The keys move the selection from its lead row, so that row is the one a
// screen reader is told holds the focus, and only while its table takes the
// keys.
TEST_F(TableSelectionTest, TheLeadRowOfTheTableTakingTheKeysIsReadAsFocused) {
    const struct {
        const char* name;
        bool takes_keys;
        std::function<void(LMNTableView&)> act;
        std::set<long> selected;
        // Holds every row marked as focused, so that a second marked row fails the case just as a
        // missing one does.
        std::set<long> focused;
    } cases[] = {
        {"a click in a table that does not take the keys",
         false,
         [&](LMNTableView& t) { click(t, 3); },
         {3},
         {}},
        {"a click", true, [&](LMNTableView& t) { click(t, 3); }, {3}, {3}},
        {"Shift+Down twice from a click",
         true,
         [&](LMNTableView& t) {
             click(t, 3);
             press(t, XK_Down, shift);
             press(t, XK_Down, shift);
         },
         {3, 4, 5},
         {5}},
        {"a Shift-click keeps the anchor as the lead",
         true,
         [&](LMNTableView& t) {
             // The range grows to 3..6 but the lead stays on 3, so the focused row is not the row
             // last clicked.
             click(t, 3);
             click(t, 6, shift);
         },
         {3, 4, 5, 6},
         {3}},
        {"a Ctrl-click adds a row and leads from it",
         true,
         [&](LMNTableView& t) {
             click(t, 3);
             click(t, 6, ctrl);
         },
         {3, 6},
         {6}},
        {"a Ctrl-click takes the only row away",
         true,
         [&](LMNTableView& t) {
             click(t, 3);
             click(t, 3, ctrl);
         },
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make_table(20, 20.0);
        t->allow_multiple_selection = true;
        // Set by hand because calling mouse_down directly is not expected to give the table the
        // keys, as the first case shows.
        controller->set_my_first_responder(c.takes_keys ? t : nullptr);
        c.act(*t);
        drain();
        std::set<long> focused;
        for (const auto& l : t->row_views) {
            if (auto d = l->accessibility(); d && d->focused) focused.insert(l->row);
        }
        EXPECT_EQ(selection(*t), c.selected);
        EXPECT_EQ(focused, c.focused);
        // Takes the keys away before the table leaves the tree, so that the controller does not
        // keep a removed table as its responder.
        controller->set_my_first_responder(nullptr);
        t->remove_from_superlayer();
    }
}

// The device pixels of `surface` (ARGB32), row by row.
std::vector<std::uint32_t> pixels_of(cairo_surface_t* surface) {
    // Cairo may hold back drawing; the flush makes it reach the memory that is read directly
    // below.
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface),
              h = cairo_image_surface_get_height(surface);
    // Rows can be padded, so a row starts at y * stride, not at y * w * 4. At stride 1600, pixel
    // (3, 2) lies at byte 3212. The output has no padding: pixel (x, y) is entry y * w + x, which
    // ring_pixels relies on.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint32_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
    return out;
}

// The device pixels that painting the focus ring over a render of the tree
// at `scale` changes, as (x, y) pairs.
std::set<std::pair<int, int>> ring_pixels(platform::layer& root, const platform::rect& view,
                                          double scale) {
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(view.width() * scale), int(view.height() * scale));
    cairo_t* cr = cairo_create(surface);
    platform::renderer::paint(cr, root, {view}, scale);
    const auto before = pixels_of(surface);
    // The renderer gets the scale as an argument, but the ring's frame is in points, so the
    // context itself is scaled before the ring is painted. This works only if paint leaves the
    // context's transform as it found it.
    cairo_scale(cr, scale, scale);
    platform::paint_focus_ring(cr, platform::focus_ring_frame(root, view));
    cairo_destroy(cr);
    const auto after = pixels_of(surface);
    const int w = cairo_image_surface_get_width(surface);
    cairo_surface_destroy(surface);
    std::set<std::pair<int, int>> changed;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Turns an index back into a position: with w 400, index 36005 is (5, 90). A ring pixel of
        // the same colour as what lay under it does not count as changed.
        if (after[i] != before[i]) changed.insert({int(i) % w, int(i) / w});
    }
    return changed;
}

// The device pixels of a ring 2 points wide just inside `frame` (points).
std::set<std::pair<int, int>> ring_band(const platform::rect& frame, double scale) {
    const auto outer = frame.scaled(scale);
    const double width = 2 * scale;
    std::set<std::pair<int, int>> out;
    for (int y = int(outer.min_y()); y < int(outer.max_y()); ++y) {
        for (int x = int(outer.min_x()); x < int(outer.max_x()); ++x) {
            // The far edges are excluded. For the frame {0, 90, 400, 30} at scale 1 the outer rows
            // are 90 to 119 and the inner part is x 2 to 397, y 92 to 117, which leaves 12000 -
            // 10296 = 1704 pixels.
            const bool inside = x >= outer.min_x() + width && x < outer.max_x() - width &&
                                y >= outer.min_y() + width && y < outer.max_y() - width;
            if (!inside) out.insert({x, y});
        }
    }
    return out;
}

// A keyboard user sees which row the keys move: the ring goes around the
// lead row of the table taking the keys, only its part in view, and around
// the whole view when no row leads; at the display's scale, nothing else
// changes.
TEST_F(TableSelectionTest, TheFocusRingGoesAroundTheLeadRowOrElseTheWholeView) {
    const platform::rect view{0, 0, 400, 300};
    const struct {
        const char* name;
        bool takes_keys;
        std::function<void(LMNTableView&)> act;
        // Empty when no lead row is in view or the table does not take the keys; the ring is then
        // expected around `view`.
        std::optional<platform::rect> focused;
    } cases[] = {
        {"a click", true, [&](LMNTableView& t) { click(t, 3); }, platform::rect{0, 90, 400, 30}},
        {"Shift+Down twice from a click", true,
         [&](LMNTableView& t) {
             click(t, 3);
             press(t, XK_Down, shift);
             press(t, XK_Down, shift);
         },
         platform::rect{0, 150, 400, 30}},
        {"the lead row scrolled half out of view", true,
         [&](LMNTableView& t) {
             // Row 3 spans 90 to 120, and so -15 to 15 after scrolling by 105; the frame is cut to
             // 0..15. The ring closes around that part instead of being cut off at the top edge.
             click(t, 3);
             t.scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 105);
         },
         platform::rect{0, 0, 400, 15}},
        {"the lead row scrolled out of view", true,
         [&](LMNTableView& t) {
             // Row 3 now spans -110 to -80. With no part of it in view, the ring falls back to the
             // whole view.
             click(t, 3);
             t.scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 200);
         },
         std::nullopt},
        {"a Ctrl-click takes the only row away", true,
         [&](LMNTableView& t) {
             click(t, 3);
             click(t, 3, ctrl);
         },
         std::nullopt},
        {"a click in a table that does not take the keys", false,
         [&](LMNTableView& t) { click(t, 3); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make_table(40, 30.0);
        t->allow_multiple_selection = true;
        controller->set_my_first_responder(c.takes_keys ? t : nullptr);
        c.act(*t);
        drain();
        auto& root = *host->root();
        EXPECT_EQ(platform::focused_frame(root, view), c.focused);
        const auto ring = c.focused.value_or(view);
        for (double scale : {1.0, 2.0}) {
            EXPECT_EQ(ring_pixels(root, view, scale), ring_band(ring, scale)) << "scale " << scale;
        }
        controller->set_my_first_responder(nullptr);
        t->remove_from_superlayer();
    }
}

TEST_F(TableSelectionTest, ClickBelowTheRowsKeepsTheSelectionWhenItMayNotBeEmpty) {
    auto t = make_table(3, 30.0);
    t->allow_empty_selection = false;
    click(*t, 1);
    delegate->take();
    // Three rows of 30 end at 90, so y 200 is below them. With an empty selection forbidden, the
    // click must neither clear row 1 nor report anything.
    t->mouse_down(event(event_type::mouse_down, {100, 200}));
    EXPECT_EQ(selection(*t), std::set<long>{1});
    EXPECT_TRUE(delegate->take().empty());
}

TEST_F(TableSelectionTest, BottomEdgeReachesNoRowOutsideTheList) {
    auto t = make_table(3, 30.0);
    // Exactly on the bottom edge of the content: row 3 of 3.
    auto at_edge = event(event_type::right_mouse_up, {100, 90});
    // A row number equal to the count must find no menu, and the right click after it must not
    // report a row.
    EXPECT_FALSE(t->menu_for_event(at_edge));
    t->right_mouse_up(at_edge);
    t->select_row_with_event(3, nullptr, LMNTableView::direction::none);
    t->select_row_with_event(-1, nullptr, LMNTableView::direction::none);
    EXPECT_TRUE(delegate->take().empty());
    EXPECT_TRUE(t->selected_rows.empty());
}

TEST_F(TableSelectionTest, ReloadReturnsToTheTopWithoutSelectionOrNotice) {
    auto t = make_table(100, 30.0);
    t->allow_multiple_selection = true;
    // Brings row 30 to the top (900 / 30), so that rows 32 and 35 are in view, and gives the
    // reload an offset to reset.
    t->scroll_view->scroll_to(LMNScrollView::source_program, false, 0, 900);
    click(*t, 32);
    click(*t, 35, shift);
    delegate->take();
    t->reload_data();
    EXPECT_EQ(t->scroll_view->offset().y, 0);
    EXPECT_TRUE(t->selected_rows.empty());
    EXPECT_EQ(t->lastx_selected_row, 0);
    // Unlike the click below the last row, a reload drops the selection without telling the
    // delegate.
    EXPECT_TRUE(delegate->take().empty());
    EXPECT_EQ(placement_fault(*t, *delegate), "");
}

TEST_F(TableSelectionTest, KeysScrollARowOutOfViewToTheBottomEdge) {
    auto t = make_table(100, 30.0);
    // Row 9 spans 270 to 300 and is the last one in view, so the next Down must scroll.
    click(*t, 9);
    press(*t, XK_Down);
    drain();
    // Row 10 ends at 330: the view (300 high) shows it against its bottom.
    EXPECT_EQ(t->scroll_view->offset().y, 30);
    press(*t, XK_End);
    drain();
    // 100 rows of 30 make 3000 points; less the 300 in view, the furthest offset is 2700.
    EXPECT_EQ(t->scroll_view->offset().y, 2700);
    press(*t, XK_Home);
    drain();
    EXPECT_EQ(t->scroll_view->offset().y, 0);
    EXPECT_FALSE(t->key_down(key(XK_x)));
}

TEST_F(TableSelectionTest, EndOnAShortListStaysAtTheTop) {
    auto t = make_table(4, 30.0);
    // Four rows take 120 points, so lining up the bottom edges would give 120 - 300 = -180; the
    // offset has to stop at 0. The key still counts as handled.
    EXPECT_TRUE(t->key_down(key(XK_End)));
    drain();
    EXPECT_EQ(t->scroll_view->offset().y, 0);
}

}  // namespace
}  // namespace kova_test
