// The layer table in a window: a store commit reaches the rows on screen as
// an animated insert and delete, and the selection stays on its item; clicks
// made on the display with modifier keys held select ranges and toggle rows;
// assistive technologies read the rows in view, as they scroll and change;
// keys on the display move the selection, the keyboard focus and its ring.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/operation/operation_queue.h"
#include "platform/ui/layer_widget.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/display_input.h"
#include "tests/toolkit/items_store.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

namespace kova_test {
namespace {

class TableWidgetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        // A store of each test's own: tests run one after another in one process too.
        data = std::make_unique<items_store>(
            std::string("table_widget/") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
            50);
        window = std::make_unique<Gtk::Window>();
        widget = Gtk::make_managed<platform::layer_widget>();
        window->set_child(*widget);
        window->set_default_size(400, 300);
        items = std::make_shared<items_controller>();
        items->ctx = data->ctx;
        items->table_view()->use_cells = true;
        items->load_view(widget->host());
        widget->set_receiver(items);
        window->present();
        ASSERT_TRUE(
            run_until([&] { return widget->frames_painted() > 0 && widget->get_width() == 400; }));
        items->post_load_interface();
    }
    void TearDown() override {
        ASSERT_TRUE(
            run_until([] { return platform::main_operation_queue().operation_count() == 0; }));
        window->destroy();
        window.reset();
        platform::clear_appearance_override();
    }

    std::unique_ptr<items_store> data;
    std::unique_ptr<Gtk::Window> window;
    platform::layer_widget* widget = nullptr;
    std::shared_ptr<items_controller> items;
};

TEST_F(TableWidgetTest, ACommitAnimatesAnInsertAndADelete) {
    auto& table = *items->table_view();
    ASSERT_TRUE(run_until([&] { return table.row_view_at(0) != nullptr; }));
    table.set_row_selected(3, true, true, true, true);
    const auto chosen = items->object_at_row(3)->row_id();
    auto leaving = table.row_view_at(1);
    ASSERT_TRUE(data->write([](platform::entity::transaction& tx) {
        items_store::add(tx, 15);
        tx.remove(items_store::item(tx, 10));
    }));
    auto arriving = table.row_view_at(1);
    ASSERT_NE(arriving, leaving);
    EXPECT_EQ(leaving->row, -1);
    // Both rows move on screen: the deleted one out to the left, the new one
    // down into its place.
    bool saw_motion = false;
    ASSERT_TRUE(run_until([&] {
        const auto out = leaving->presented().position.x;
        const auto in = arriving->presented().position.y;
        if (out < 200 && out > -200 && in > 1 * 60 + 30 - 20 && in < 1 * 60 + 30) saw_motion = true;
        return platform::main_operation_queue().operation_count() == 0 &&
               !widget->host()->animating();
    }));
    EXPECT_TRUE(saw_motion);
    EXPECT_EQ(leaving->position().x, -200);
    EXPECT_EQ(arriving->position().y, 90);
    EXPECT_EQ(items->object_at_row(*table.selected_rows.begin())->row_id(), chosen);
    for (const auto& l : table.row_views) {
        if (l->row < 0) continue;
        EXPECT_EQ(l->position().y, l->row * 60.0 + 30) << l->row;
        auto* o = l->object_as<std::shared_ptr<platform::entity::object>>();
        ASSERT_TRUE(o);
        EXPECT_EQ(*o, items->object_at_row(l->row)) << l->row;
    }
}

// A left click on the display at a point of the widget, with modifier keys
// held down through XTest, so the click reaches GTK as real input does.
void click_on_display(Gtk::Widget& widget, platform::point at, std::vector<KeySym> held) {
    auto* native = widget.get_native();
    ASSERT_NE(native, nullptr);
    auto* surface = native->get_surface()->gobj();
    ASSERT_TRUE(GDK_IS_X11_SURFACE(surface)) << "the display is not X11";
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native->gobj(), &sx, &sy);
    graphene_point_t in_native{};
    const graphene_point_t in_widget{float(at.x), float(at.y)};
    ASSERT_TRUE(gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native->gobj()), &in_widget,
                                         &in_native));
    const int scale = gdk_surface_get_scale_factor(surface);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(x, gdk_x11_surface_get_xid(surface), DefaultRootWindow(x),
                          int((in_native.x + sx) * scale), int((in_native.y + sy) * scale), &rx,
                          &ry, &child);
    XTestFakeMotionEvent(x, -1, rx, ry, CurrentTime);
    for (auto k : held) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    for (auto k : held) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    // Let GTK read and dispatch what the server now holds for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
}

TEST_F(TableWidgetTest, ShiftAndControlClicksOnTheDisplaySelectRangesAndToggleRows) {
    auto& table = *items->table_view();
    table.allow_multiple_selection = true;
    ASSERT_TRUE(run_until([&] { return table.row_view_at(3) != nullptr; }));
    auto row_point = [&](long row) {
        return table.scroll_view->scroller->convert_to({100, table.row_mid_y(row)}, nullptr);
    };
    auto selected = [&] {
        return std::vector<long>(table.selected_rows.begin(), table.selected_rows.end());
    };
    struct step {
        long row;
        std::vector<KeySym> held;
        std::vector<long> expected;
    } steps[] = {
        {1, {}, {1}},
        {3, {XK_Shift_L}, {1, 2, 3}},
        {2, {XK_Control_L}, {1, 3}},
        {0, {XK_Control_L}, {0, 1, 3}},
        {2, {}, {2}},
        {0, {XK_Shift_L}, {0, 1, 2}},
    };
    for (const auto& s : steps) {
        click_on_display(*widget, row_point(s.row), s.held);
        EXPECT_EQ(selected(), s.expected) << "click on row " << s.row;
    }
}

// The list items of the one list in the tree read back, once `check` holds
// for them: the stand-ins follow the rows a moment after a frame.
std::vector<atspi_node> list_items_when(
    const std::function<bool(const std::vector<atspi_node>&)>& check) {
    std::vector<atspi_node> items;
    run_until(
        [&] {
            auto tree = read_own_accessibility_tree();
            if (!tree) return false;
            const auto lists = tree->find_all("list");
            if (lists.size() != 1) return false;
            items.clear();
            for (const auto& c : lists.front()->children) items.push_back(c);
            return check(items);
        },
        std::chrono::seconds(60));
    return items;
}

std::vector<std::string> names_of(const std::vector<atspi_node>& items) {
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.role + ": " + i.name);
    return names;
}

std::vector<std::string> item_names(std::initializer_list<int> ranks) {
    std::vector<std::string> names;
    for (int r : ranks) names.push_back("list item: item " + std::to_string(r));
    return names;
}

TEST_F(TableWidgetTest, AssistiveTechnologiesReadTheRowsInViewWithTheirTextsAndSelection) {
    auto& table = *items->table_view();
    ASSERT_TRUE(run_until([&] { return table.row_view_at(4) != nullptr; }));
    table.set_row_selected(2, true, true, true, true);
    // 300 points of 60-point rows: rows 0 to 4 are in view, the 20 below are
    // placed for scrolling but not shown.
    const auto expected = item_names({0, 10, 20, 30, 40});
    const auto rows = list_items_when(
        [&](const auto& items) { return names_of(items) == expected && items[2].has("selected"); });
    ASSERT_EQ(names_of(rows), expected);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].has("selectable")) << i;
        EXPECT_EQ(rows[i].has("selected"), i == 2) << i;
        // Each stand-in covers its row.
        EXPECT_EQ(rows[i].height, rows[0].height) << i;
        EXPECT_GT(rows[i].height, 0) << i;
        EXPECT_EQ(rows[i].y, rows[0].y + int(i) * rows[0].height) << i;
    }
}

TEST_F(TableWidgetTest, RowsScrolledIntoViewOrChangedAreReadAfresh) {
    auto& table = *items->table_view();
    ASSERT_TRUE(run_until([&] { return table.row_view_at(4) != nullptr; }));
    struct step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> names;
        long selected;  // index in view, -1: none
    } steps[] = {
        {"scrolled to row 30", [&] { table.scroll_to_row(30, true, false); },
         item_names({300, 310, 320, 330, 340}), -1},
        {"row 32 selected", [&] { table.set_row_selected(32, true, true, true, true); },
         item_names({300, 310, 320, 330, 340}), 2},
        {"row 31 renamed",
         [&] {
             ASSERT_TRUE(data->write([](platform::entity::transaction& tx) {
                 items_store::item(tx, 310)->set_raw("title", std::string("renamed"));
             }));
         },
         {"list item: item 300", "list item: renamed", "list item: item 320", "list item: item 330",
          "list item: item 340"},
         2},
        {"back to the top", [&] { table.scroll_to_row(0, true, false); },
         item_names({0, 10, 20, 30, 40}), -1},
    };
    for (const auto& s : steps) {
        s.act();
        const auto rows = list_items_when([&](const auto& items) {
            if (names_of(items) != s.names) return false;
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].has("selected") != (long(i) == s.selected)) return false;
            return true;
        });
        // Stand-ins of rows that left the view are not left behind.
        EXPECT_EQ(names_of(rows), s.names) << s.what;
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].has("selected"), long(i) == s.selected) << s.what << ", " << i;
    }
}

// Real keys on the display, each step waiting for what it should bring:
// Down and Shift+Down move the selection, the keyboard focus (held by the
// lead row's stand-in, where screen readers look) and the ring a keyboard
// user sees; Tab and Shift+Tab leave the drawn rows in one step either way
// and come back to the lead row; with no lead row the ring goes around the
// whole widget.
TEST_F(TableWidgetTest, KeysOnTheDisplayMoveTheSelectionTheFocusAndItsRing) {
    // Somewhere for Tab to go on either side of the rows.
    auto* before = Gtk::make_managed<Gtk::Button>("Before");
    auto* after = Gtk::make_managed<Gtk::Button>("After");
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
    widget->reference();
    window->unset_child();
    box->append(*before);
    box->append(*widget);
    box->append(*after);
    widget->set_hexpand(true);
    widget->unreference();
    const int painted = widget->frames_painted();
    window->set_child(*box);
    auto& table = *items->table_view();
    table.allow_multiple_selection = true;
    items->set_my_first_responder(items->table_view());
    ASSERT_TRUE(run_until([&] {
        return widget->get_mapped() && widget->get_width() > 0 && widget->get_width() < 400 &&
               widget->frames_painted() > painted && table.row_view_at(4) != nullptr;
    }));
    const platform::rect view{0, 0, double(widget->get_width()), double(widget->get_height())};

    display_input hands(*window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    widget->grab_focus();
    ASSERT_TRUE(run_until([&] { return widget->focus_inside(); }, std::chrono::seconds(60)));
    table.set_row_selected(1, true, true, true, true);

    // Where the keyboard focus rests: the frame of the stand-in holding it,
    // in the widget's coordinates (the widget's own when it holds it itself).
    auto focus_frame = [&]() -> std::optional<platform::rect> {
        auto* focus = window->get_focus();
        if (!focus || !(focus == widget || focus->is_ancestor(*widget))) return std::nullopt;
        graphene_rect_t b;
        if (!gtk_widget_compute_bounds(focus->gobj(), widget->gobj(), &b)) return std::nullopt;
        return platform::rect{b.origin.x, b.origin.y, b.size.width, b.size.height};
    };
    auto row_frame = [&](long row) {
        auto l = table.row_view_at(row);
        if (!l) return platform::rect{};
        return platform::rect{l->convert_to(l->bounds().origin, nullptr), l->bounds().size}
            .intersection(view);
    };
    auto selected = [&] {
        return std::vector<long>(table.selected_rows.begin(), table.selected_rows.end());
    };
    struct step {
        const char* what;
        KeySym key;
        std::vector<KeySym> held;
        std::vector<long> selection;
        // The row the focus and its ring go around; -1: the whole widget; -2:
        // the focus is outside, on `elsewhere`, and no ring is drawn.
        long lead;
        Gtk::Widget* elsewhere = nullptr;
    } steps[] = {
        {"Down", XK_Down, {}, {2}, 2},
        {"Shift+Down", XK_Down, {XK_Shift_L}, {2, 3}, 3},
        {"Down again", XK_Down, {}, {4}, 4},
        {"Tab leaves the rows", XK_Tab, {}, {4}, -2, after},
        {"Shift+Tab comes back to the lead row", XK_Tab, {XK_Shift_L}, {4}, 4},
        {"Shift+Tab leaves the other way", XK_Tab, {XK_Shift_L}, {4}, -2, before},
    };
    auto reached = [&](const step& s) {
        if (selected() != s.selection) return false;
        if (s.lead == -2) return window->get_focus() == s.elsewhere && !widget->focus_ring();
        const auto where = s.lead >= 0 ? row_frame(s.lead) : view;
        return focus_frame() == where && widget->focus_ring() == where;
    };
    for (const auto& s : steps) {
        hands.key(s.key, s.held);
        EXPECT_TRUE(run_until([&] { return reached(s); }, std::chrono::seconds(60))) << s.what;
        EXPECT_EQ(selected(), s.selection) << s.what;
        EXPECT_EQ(focus_frame(), s.lead >= 0 ? std::optional(row_frame(s.lead)) : std::nullopt)
            << s.what;
    }
    // With no lead row, the keys go to the table itself and the ring goes
    // around the whole widget.
    table.clear_selection(0, true, true);
    hands.key(XK_Tab);
    const step whole{"Tab back with no selection", XK_Tab, {}, {}, -1};
    EXPECT_TRUE(run_until([&] { return reached(whole); }, std::chrono::seconds(60)));
    EXPECT_EQ(focus_frame(), view);
    EXPECT_EQ(widget->focus_ring(), view);
}

}  // namespace
}  // namespace kova_test
