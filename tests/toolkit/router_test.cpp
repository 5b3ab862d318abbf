// The hosting controller's event routing: presses, drags, hover, keys,
// touches, context menus, scrolling and appearance changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/toolkit/layer_fixture.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"

using platform::event_type;
using platform::point;

namespace kova_test {
namespace {

// A view whose answers are set by the test and whose hook calls are logged
// as "<name>.<hook>".
struct probe : LMNView {
    // Stays null until the fixture's add() sets it, which happens after the view is attached. A
    // hook that can run during attachment has to check it first, as dark_mode_changed does.
    std::vector<std::string>* log = nullptr;
    // All answers start out false, so a new probe declines everything until the test turns on the
    // ones it needs.
    bool first_responder = false, presses = false, drags = false, hover = false, keys = false,
         handles_keys = false, touches = false, menus = false, wheel = false;

    // Dereferences log without a check, so the hooks that use it need a probe whose log is already
    // set.
    void note(const char* hook) { log->push_back(name() + "." + hook); }
    bool accepts_first_responder(const LMNEvent&) override { return first_responder; }
    // A probe that accepts drags also accepts the press, because a drag begins with one. A test
    // can therefore set drags alone.
    bool accepts_mouse_down(const LMNEvent& e) override { return presses || accepts_drag(e); }
    bool accepts_drag(const LMNEvent&) override { return drags; }
    bool accepts_mouse_over(const LMNEvent&) override { return hover; }
    bool accepts_keys(const LMNEvent&) override { return keys; }
    bool accepts_touch(const LMNEvent&) override { return touches; }
    bool accepts_menu(const LMNEvent&) override { return menus; }
    bool accepts_scroll_wheel(const LMNEvent&) override { return wheel; }
    // The base class runs first because it keeps the drag state, such as my_is_dragging, that the
    // tests read. The log entry shows where the call falls relative to mouse_down.
    void begin_drag(const LMNEvent& e) override {
        LMNView::begin_drag(e);
        note("begin_drag");
    }
    void end_drag(const LMNEvent& e) override {
        LMNView::end_drag(e);
        note("end_drag");
    }
    void mouse_down(const LMNEvent&) override { note("mouse_down"); }
    void mouse_dragged(const LMNEvent&) override { note("mouse_dragged"); }
    void mouse_up(const LMNEvent&) override { note("mouse_up"); }
    void right_mouse_up(const LMNEvent&) override { note("right_mouse_up"); }
    void scroll_wheel(const LMNEvent&) override { note("scroll_wheel"); }
    // The suffix tells whether the event still carries a platform event. The touch test expects
    // the plain form, so the router must pass a move without one.
    bool touch_moved(const LMNEvent& e) override {
        note(e.ns_event ? "touch_moved+event" : "touch_moved");
        return false;
    }
    // The sign records my_mouse_is_over as it stands while the hook runs. "+" here and "-" in
    // mouse_exited mean that the flag is updated before the hook is called, not after it.
    void mouse_entered(const LMNEvent&) override {
        log->push_back(name() + ".entered" + (my_mouse_is_over ? "+" : "-"));
    }
    void mouse_exited(const LMNEvent&) override {
        log->push_back(name() + ".exited" + (my_mouse_is_over ? "+" : "-"));
    }
    // Accepting keys and handling them are separate answers: accepts_keys decides whether this
    // hook is called, and the value returned here whether the key counts as used.
    bool key_down(const LMNEvent&) override {
        note("key_down");
        return handles_keys;
    }
    std::optional<platform::menu> menu_for_event(const LMNEvent&) override {
        note("menu");
        return platform::menu{"row", {platform::menu_item{"Archive"}}};
    }
    void dark_mode_changed() override {
        if (log) log->push_back(name() + (dark_mode ? ".dark" : ".light"));
    }
};

// Logs into the same vector as the probes, so one list shows the order between controller and
// views. The null check matters because load_view runs before SetUp assigns the log.
struct logging_controller : LMNNSViewController {
    std::vector<std::string>* log = nullptr;
    void dark_mode_changed() override {
        if (log) log->push_back(dark_mode ? "controller.dark" : "controller.light");
    }
};

class RouterTest : public LayerTest {
  protected:
    // The log is connected last, so anything the controller reports while loading its view stays
    // out of the first take().
    void SetUp() override {
        LayerTest::SetUp();
        host = platform::offscreen_host::create({300, 200}, 1.0);
        controller = std::make_shared<logging_controller>();
        controller->load_view(host);
        controller->log = &log;
    }
    // The frame is in the parent's coordinates. The log is set after attach_subview, so an
    // appearance notice caused by attaching is not recorded and tests begin with an empty list.
    std::shared_ptr<probe> add(const LMNViewPtr& parent, const char* name, platform::rect frame) {
        auto v = LMNView::make<probe>();
        v->set_name(name);
        v->set_frame(frame);
        parent->attach_subview(v);
        v->log = &log;
        return v;
    }
    // Fills in the type and location alone and returns what handle_event answers. Without a point
    // the event sits at {0, 0}.
    bool send(event_type type, point at = {}) {
        platform::event e;
        e.type = type;
        e.location = at;
        return controller->handle_event(e);
    }
    // Empties the log as it returns it, so a later check sees just the calls made since the
    // previous take().
    std::vector<std::string> take() { return std::exchange(log, {}); }

    // The probes and the controller hold raw pointers to this vector. Being declared before host
    // and controller, it is destroyed after them.
    std::vector<std::string> log;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<logging_controller> controller;
};

// The first responder and the press target are looked up separately. The point {270, 20} lies in
// the button (x 260 to 290, y 5 to 35), which takes the press, while the table further up the
// chain becomes first responder.
TEST_F(RouterTest, APressOnAButtonInATableRow) {
    auto table = add(controller->my_host_layer, "table", {0, 0, 300, 200});
    table->first_responder = table->presses = table->keys = true;
    auto row = add(table, "row", {0, 0, 300, 40});
    auto button = add(row, "button", {260, 5, 30, 30});
    button->presses = true;
    send(event_type::mouse_down, {270, 20});
    EXPECT_EQ(controller->my_first_responder(), table);
    EXPECT_TRUE(table->my_first_responder);
    EXPECT_EQ(controller->my_mouse_down, button);
    send(event_type::mouse_up, {270, 20});
    EXPECT_EQ(take(), (std::vector<std::string>{"button.mouse_down", "button.mouse_up"}));
    EXPECT_EQ(controller->my_mouse_down, nullptr);

    // Empty space clears the press, keeps the responder; outside every layer nothing changes.
    send(event_type::mouse_down, {270, 20});
    // The point {100, 100} is below the row, which ends at y 40, so the table takes the press. It
    // replaces the button although no mouse_up came in between.
    send(event_type::mouse_down, {100, 100});
    EXPECT_EQ(controller->my_mouse_down, table);
    row->presses = false;
    table->presses = false;
    send(event_type::mouse_down, {10, 10});
    EXPECT_EQ(controller->my_mouse_down, nullptr);
    EXPECT_EQ(controller->my_first_responder(), table);
    send(event_type::mouse_up, {10, 10});
    button->presses = true;
    send(event_type::mouse_down, {270, 20});
    // This point is outside the 300 by 200 host. The press from the line before must survive,
    // unlike the one at {10, 10}, which hit layers that all declined and so cleared it.
    send(event_type::mouse_down, {900, 900});
    EXPECT_EQ(controller->my_mouse_down, button);
}

// Once the knob has the press, location no longer matters: {250, 150} is outside its frame and
// {-50, 300} outside the host, yet both moves reach it. begin_drag comes before mouse_down and
// end_drag before mouse_up.
TEST_F(RouterTest, ADragGoesToTheViewThatTookThePress) {
    auto knob = add(controller->my_host_layer, "knob", {10, 10, 20, 20});
    knob->drags = true;
    send(event_type::mouse_down, {15, 15});
    send(event_type::mouse_dragged, {250, 150});
    send(event_type::mouse_dragged, {-50, 300});
    send(event_type::mouse_up, {-50, 300});
    EXPECT_EQ(take(),
              (std::vector<std::string>{"knob.begin_drag", "knob.mouse_down", "knob.mouse_dragged",
                                        "knob.mouse_dragged", "knob.end_drag", "knob.mouse_up"}));
    EXPECT_EQ(controller->my_dragging, nullptr);
    EXPECT_EQ(controller->my_mouse_down, nullptr);
    EXPECT_FALSE(knob->my_is_dragging);
}

TEST_F(RouterTest, HoverMovesFromViewToView) {
    auto a = add(controller->my_host_layer, "A", {0, 0, 100, 100});
    auto b = add(controller->my_host_layer, "B", {100, 0, 100, 100});
    a->hover = b->hover = true;
    send(event_type::mouse_moved, {50, 50});
    send(event_type::mouse_moved, {150, 50});
    // Still inside B, which spans x 100 to 200, so no second entered is logged.
    send(event_type::mouse_moved, {160, 60});
    send(event_type::mouse_moved, {250, 150});  // no hover view there
    EXPECT_EQ(take(),
              (std::vector<std::string>{"A.entered+", "A.exited-", "B.entered+", "B.exited-"}));
    send(event_type::mouse_moved, {50, 50});
    // This event carries {0, 0}, a corner of A's own frame. The hover has to end because of the
    // event type, not because of where it points.
    send(event_type::mouse_exited);  // the pointer left the host
    // Coming back into the host starts no hover by itself, even at A's corner. It takes a
    // mouse_moved to do that.
    send(event_type::mouse_entered);
    EXPECT_EQ(take(), (std::vector<std::string>{"A.entered+", "A.exited-"}));
    EXPECT_EQ(controller->my_mouse_over, nullptr);
}

// Of the four key_down events sent while the table is in the tree, two are logged: the one it
// declined and the one it handled. The earlier two stop before the hook, for want of a responder
// and then of acceptance.
TEST_F(RouterTest, KeysCountAsHandledOnlyWhenALayerSaysSo) {
    auto table = add(controller->my_host_layer, "table", {0, 0, 300, 200});
    EXPECT_FALSE(send(event_type::key_down));  // no layer first responder
    controller->set_my_first_responder(table);
    EXPECT_FALSE(send(event_type::key_down));  // does not accept keys
    table->keys = true;
    EXPECT_FALSE(send(event_type::key_down));  // declined: goes on to the window
    table->handles_keys = true;
    EXPECT_TRUE(send(event_type::key_down));
    EXPECT_FALSE(send(event_type::key_up));
    send(event_type::flags_changed);
    EXPECT_EQ(take(), (std::vector<std::string>{"table.key_down", "table.key_down"}));

    // A first responder that left the tree never takes another key.
    table->remove_from_superlayer();
    // The table would still accept and handle the key, so a false result shows that it was not
    // asked.
    EXPECT_FALSE(send(event_type::key_down));
    EXPECT_EQ(controller->my_first_responder(), nullptr);
    EXPECT_FALSE(table->my_first_responder);
    EXPECT_TRUE(take().empty());
}

TEST_F(RouterTest, TouchesTrackTheirViewAndEndWithoutAHook) {
    auto pad = add(controller->my_host_layer, "pad", {0, 0, 100, 100});
    auto plain = add(controller->my_host_layer, "plain", {100, 0, 100, 100});
    pad->touches = true;
    plain->presses = true;
    send(event_type::touches_began, {50, 50});
    send(event_type::touches_began, {150, 50});  // nobody takes it: the pad keeps the touch
    // The point is over plain, but the move goes to the pad that took the touch.
    send(event_type::touches_moved, {150, 60});
    EXPECT_EQ(controller->my_touch_dragging, pad);
    send(event_type::mouse_down, {150, 50});
    // With a touch in progress, its end also drops the pending mouse press, and plain gets no
    // mouse_up. The expected log has two mouse_down entries in a row for this reason.
    send(event_type::touches_ended, {150, 50});
    EXPECT_EQ(controller->my_touch_dragging, nullptr);
    EXPECT_EQ(controller->my_mouse_down, nullptr);
    send(event_type::mouse_down, {150, 50});
    // No touch is being tracked now, so the same event finishes the press instead and plain does
    // get its mouse_up.
    send(event_type::touches_ended, {150, 50});
    EXPECT_EQ(take(), (std::vector<std::string>{"pad.touch_moved", "plain.mouse_down",
                                                "plain.mouse_down", "plain.mouse_up"}));
}

// While the row declines menus, the right press is tracked like an ordinary one and its release
// reaches the row. Once it offers a menu, the press is never recorded, so the later release logs
// nothing.
TEST_F(RouterTest, ARightPressAsksForAContextMenuFirst) {
    auto row = add(controller->my_host_layer, "row", {0, 0, 300, 40});
    row->presses = true;
    EXPECT_FALSE(send(event_type::right_mouse_down, {10, 10}));
    EXPECT_EQ(controller->my_right_mouse_down, row);
    send(event_type::right_mouse_up, {10, 10});
    EXPECT_EQ(controller->my_right_mouse_down, nullptr);
    EXPECT_EQ(take(), std::vector<std::string>{"row.right_mouse_up"});

    row->menus = true;
    EXPECT_TRUE(send(event_type::right_mouse_down, {10, 10}));  // the menu swallows the press
    ASSERT_NE(host->shown_menu(), nullptr);
    EXPECT_EQ(host->shown_menu()->items.front().title, "Archive");
    EXPECT_EQ(host->shown_menu_point(), (point{10, 10}));
    send(event_type::right_mouse_up, {10, 10});
    EXPECT_EQ(take(), std::vector<std::string>{"row.menu"});
}

// Three events give one entry. The first finds no taker, the second passes the declining row and
// reaches the list, and the third at x 500 misses the 300 point wide layers.
TEST_F(RouterTest, ScrollingGoesToTheFirstViewUpTheChainThatAccepts) {
    auto list = add(controller->my_host_layer, "list", {0, 0, 300, 200});
    auto row = add(list, "row", {0, 0, 300, 40});
    send(event_type::scroll_wheel, {10, 10});
    list->wheel = true;
    send(event_type::scroll_wheel, {10, 10});
    send(event_type::scroll_wheel, {500, 10});
    EXPECT_EQ(take(), std::vector<std::string>{"list.scroll_wheel"});
}

// The order matters: the controller comes first, then parent before child. The host layer is no
// probe and logs nothing, so its flag is checked directly.
TEST_F(RouterTest, AnAppearanceChangeRefreshesEveryViewAfterTheController) {
    auto a = add(controller->my_host_layer, "A", {0, 0, 10, 10});
    auto b = add(a, "B", {0, 0, 5, 5});
    host->set_appearance(platform::appearance::dark);
    controller->appearance_changed();
    EXPECT_EQ(take(), (std::vector<std::string>{"controller.dark", "A.dark", "B.dark"}));
    EXPECT_TRUE(controller->dark_mode);
    EXPECT_TRUE(controller->my_host_layer->dark_mode);
}

// The first view() call builds the view and reports view_did_load; the second returns the same
// object without loading again.
TEST_F(RouterTest, ALayerViewControllerMakesItsViewOnce) {
    struct counting : LMNViewController {
        int loads = 0;
        bool dark = false;
        void view_did_load(LMNViewControllerView&) override { ++loads; }
        void dark_mode_changed(bool d) override { dark = d; }
    };
    auto c = std::make_shared<counting>();
    auto v = c->view();
    EXPECT_EQ(c->view(), v);
    EXPECT_EQ(c->loads, 1);
    host->set_appearance(platform::appearance::dark);
    // The host turned dark before this view joined the tree, so attaching must itself pass the
    // current appearance on to the view's controller.
    controller->my_host_layer->attach_subview(v);
    EXPECT_TRUE(c->dark);
}

}  // namespace
}  // namespace kova_test
