// The layer scroll view: acceptance, wheel and touchpad steps, pull to
// refresh, knobs, resizing and swipes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "tests/support/main_loop.h"
#include "tests/toolkit/layer_fixture.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/scroll/scroll_view.h"

using platform::event_phase;
using platform::point;

namespace kova_test {
namespace {

// Keeps the callbacks in order of arrival. sources grows with "scrolled" calls alone, so its
// indexes do not match those of calls, and sources.back() is the cause of the latest reported
// scroll.
struct scroll_delegate : LMNScrollViewProtocol {
    std::vector<std::string> calls;
    std::vector<unsigned> sources;
    void scroll_view_scrolled(unsigned source, bool, double, double) override {
        calls.push_back("scrolled");
        sources.push_back(source);
    }
    void scroll_view_pull_to_refresh() override { calls.push_back("pull"); }
    void scroll_view_swipe_began(const LMNEvent&) override { calls.push_back("began"); }
    void scroll_view_swipe_changed(const LMNEvent&) override { calls.push_back("changed"); }
    void scroll_view_swipe_ended(const LMNEvent&) override { calls.push_back("ended"); }
    int count(const std::string& name) const {
        return int(std::count(calls.begin(), calls.end(), name));
    }
};

class ScrollViewTest : public LayerTest {
  protected:
    // The manual clock goes in before the host and scroll view exist, so they are built with it in
    // place. The delegate is connected after the first set_frame, which keeps scrolls reported by
    // that initial layout out of its record.
    void SetUp() override {
        LayerTest::SetUp();
        clock = std::make_shared<platform::manual_clock>();
        platform::set_clock(clock);
        host = platform::offscreen_host::create({200, 100}, 1.0);
        controller = std::make_shared<LMNNSViewController>();
        controller->load_view(host);
        scroll = LMNView::make<LMNScrollView>();
        controller->my_host_layer->attach_subview(scroll);
        scroll->set_frame({0, 0, 200, 100});
        scroll->scroll_delegatex = delegate;
        host->render_frame();
    }
    // The clock is set for the whole process, so it has to be taken out again or it would carry
    // over into the next test.
    void TearDown() override {
        platform::set_clock(nullptr);
        LayerTest::TearDown();
    }
    // The document's frame and content_size are separate values and must agree. Assigning
    // content_size is followed by an explicit knob update, since the opacity checks depend on it.
    void set_content(platform::size s) {
        scroll->document->set_frame({{0, 0}, s});
        scroll->content_size = s;
        scroll->update_knob_visibility();
    }
    // Leaves the scroll unit at its default, which the scroll view counts in steps: a delta of 1
    // moves 12 points. Tests also use this event as a plain carrier for a location.
    LMNEvent wheel(double dx, double dy, unsigned modifiers = 0) {
        platform::event e;
        e.type = platform::event_type::scroll_wheel;
        e.location = {50, 50};
        e.delta_x = dx;
        e.delta_y = dy;
        e.modifiers = modifiers;
        return LMNEvent{host.get(), e};
    }
    // The points unit makes the deltas distances instead of steps. phase describes the fingers and
    // momentum the coasting after they lift, so a momentum event passes none for the first.
    LMNEvent touchpad(double dx, double dy, event_phase phase,
                      event_phase momentum = event_phase::none) {
        auto e = wheel(dx, dy);
        e.ns_event->unit = platform::scroll_unit::points;
        e.ns_event->phase = phase;
        e.ns_event->momentum_phase = momentum;
        return e;
    }
    void install_pull_view(double height) {
        auto pull = LMNView::make<LMNView>();
        pull->set_frame({0, 0, 200, height});
        scroll->install_pull_to_refresh_view(pull);
    }
    // Advances the host's animation time in sixtieths of a second and renders after each step. The
    // manual clock does not move here, so delays measured on it need clock->advance.
    void run_frames(double seconds) {
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            host->advance(1.0 / 60);
            host->render_frame();
        }
    }

    std::shared_ptr<platform::manual_clock> clock;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<LMNNSViewController> controller;
    std::shared_ptr<LMNScrollView> scroll;
    std::shared_ptr<scroll_delegate> delegate = std::make_shared<scroll_delegate>();
};

// The view is 200 by 100, so 500 high or 400 wide overflows. With none, even 10 by 10 content
// accepts the wheel, because overflow is not asked for.
TEST_F(ScrollViewTest, ScrollWheelAcceptanceByOverflowAndKnobVisibility) {
    struct accept_case {
        knob_visibility knobs;
        platform::size content;
        bool accepted;
    } cases[] = {
        {knob_visibility::vertical, {200, 50}, false},  // shorter than the view
        {knob_visibility::all, {200, 50}, false},
        {knob_visibility::vertical, {200, 500}, true},
        {knob_visibility::all, {200, 500}, false},  // all needs overflow on both axes
        {knob_visibility::all, {400, 500}, true},
        {knob_visibility::horizontal, {400, 50}, true},
        {knob_visibility::none, {10, 10}, true},
    };
    for (const auto& c : cases) {
        scroll->knob_visibility = c.knobs;
        set_content(c.content);
        EXPECT_EQ(scroll->accepts_scroll_wheel(wheel(0, 1)), c.accepted)
            << int(c.knobs) << " " << c.content.width << "x" << c.content.height;
    }
    // The last case left the knobs at none, which accepted the wheel, so the refusal here comes
    // from scroll_enabled alone.
    scroll->scroll_enabled = false;
    EXPECT_FALSE(scroll->accepts_scroll_wheel(wheel(0, 1)));
}

TEST_F(ScrollViewTest, ShortContentPinsTheOffsetAndFadesTheKnob) {
    set_content({200, 50});
    // Content 50 high in a view 100 high has nowhere to scroll, and clamp_origin says so with
    // nullopt instead of a point.
    EXPECT_EQ(scroll->clamp_origin(0, 30), std::nullopt);
    EXPECT_EQ(scroll->vertical_knob->opacity(), 0.0);
    set_content({200, 500});
    EXPECT_EQ(scroll->vertical_knob->opacity(), 1.0);
    // The largest y is 500 - 100 = 400, so 1000 becomes 400 and -5 becomes 0. The next check shows
    // that fractions are dropped: 10.7 gives 10.
    EXPECT_EQ(scroll->clamp_origin(-5, 1000), (point{0, 400}));
    EXPECT_EQ(scroll->clamp_origin(0, 10.7), (point{0, 10}));
}

// The offsets add up from case to case, so the order of the table matters: {0, 12}, then 3 and 8
// more, then 12 sideways, then 12 back up. offset() gives the target at once, while the animation
// towards it has yet to run.
TEST_F(ScrollViewTest, WheelStepsTouchpadDistancesAndShiftSideways) {
    scroll->knob_visibility = knob_visibility::none;
    set_content({400, 500});
    struct step_case {
        const char* name;
        LMNEvent event;
        point offset;
    } cases[] = {
        {"a wheel step moves 12 points", wheel(0, 1), {0, 12}},
        {"a touchpad moves its own distance", touchpad(3, 8, event_phase::changed), {3, 20}},
        {"shift turns the wheel sideways", wheel(0, 1, platform::modifier_shift), {15, 20}},
        {"back up", wheel(0, -1), {15, 8}},
    };
    for (const auto& c : cases) {
        scroll->scroll_wheel(c.event);
        EXPECT_EQ(scroll->offset(), c.offset) << c.name;
    }
    // Each step animates for a quarter second, and the delegate hears of it at its end.
    EXPECT_TRUE(scroll->scroller->has_animations());
    run_frames(0.3);
    // Four events must give four reports, even though no frame ran between them and later steps
    // began before earlier animations had finished.
    EXPECT_TRUE(run_until([&] { return delegate->count("scrolled") == 4; }));
}

TEST_F(ScrollViewTest, PullToRefreshRubberBandsAndMomentumStopsAtTheTop) {
    set_content({200, 500});
    install_pull_view(60);
    EXPECT_EQ(scroll->span_vertical_pull_to_refresh, 40);
    scroll->scroll_to_origin(LMNScrollView::source_program, false, 0, -10);
    // Minus 5/12 of a step is 5 points up, so the overshoot grows from 10 to 15. The rubber band
    // gives 1.7 * 40 * log10(1.375), about 9.4, and rounding the negative value down makes the
    // offset -10. visible_rect still starts at 0.
    scroll->scroll_wheel(wheel(0, -5.0 / 12));
    EXPECT_EQ(scroll->offset().y, std::floor(-1.7 * 40 * std::log10(15.0 / 40 + 1)));
    EXPECT_EQ(scroll->visible_rect().origin.y, 0);

    scroll->scroll_to_origin(LMNScrollView::source_program, false, 0, 5);
    // From 5, a move of -20 would end at -15. Momentum may not open the pull view, so the offset
    // stops at 0 instead of stretching.
    scroll->scroll_wheel(touchpad(0, -20, event_phase::none, event_phase::changed));
    EXPECT_EQ(scroll->offset().y, 0);
}

TEST_F(ScrollViewTest, AClassicWheelPullSpringsBackAfterTheLastEvent) {
    set_content({200, 500});
    install_pull_view(60);
    scroll->scroll_wheel(wheel(0, -1));
    ASSERT_LT(scroll->offset().y, 0);
    clock->advance(std::chrono::milliseconds(300));
    scroll->scroll_wheel(wheel(0, -1));  // postpones the spring-back
    clock->advance(std::chrono::milliseconds(300));
    // The condition is never true, so this just runs the main loop for 30 ms and gives a due timer
    // the chance to fire. By now 600 ms have passed since the first event but 300 since the
    // second, and the pull must still be open.
    run_until([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_LT(scroll->offset().y, 0);
    EXPECT_EQ(delegate->count("pull"), 0);
    // Now 450 ms after the last event, the spring-back is due. The delegate hears of the pull
    // once.
    clock->advance(std::chrono::milliseconds(150));
    EXPECT_TRUE(run_until([&] { return delegate->count("pull") == 1; }));
    EXPECT_EQ(scroll->offset(), (point{0, 0}));
}

TEST_F(ScrollViewTest, ATouchpadPullSpringsBackWhenTheFingersLift) {
    set_content({200, 500});
    install_pull_view(60);
    scroll->scroll_wheel(touchpad(0, -30, event_phase::began));
    scroll->scroll_wheel(touchpad(0, -10, event_phase::changed));
    ASSERT_LT(scroll->offset().y, 0);
    // Lifting the fingers ends the pull without the timer that a classic wheel needs. The offset
    // reads 0 at once, but the delegate is told after the closing animation, which is why the pull
    // count is still 0 until the frames run.
    scroll->scroll_wheel(touchpad(0, 0, event_phase::ended));
    EXPECT_TRUE(scroll->ending_pull_to_refresh);
    EXPECT_EQ(scroll->offset(), (point{0, 0}));
    scroll->scroll_wheel(touchpad(0, 30, event_phase::none, event_phase::changed));
    EXPECT_EQ(scroll->offset(), (point{0, 0}));  // momentum of that gesture is ignored
    EXPECT_EQ(delegate->count("pull"), 0);
    run_frames(0.25);
    EXPECT_TRUE(run_until([&] { return delegate->count("pull") == 1; }));
    // A new began phase marks a fresh gesture, so scrolling works again and moves the full 30
    // points.
    scroll->scroll_wheel(touchpad(0, 30, event_phase::began));
    EXPECT_EQ(scroll->offset().y, 30);
}

TEST_F(ScrollViewTest, KnobDragsAndResizes) {
    set_content({600, 500});
    auto& knob = *scroll->horizontal_knob;
    knob.begin_drag(wheel(0, 0));
    auto far = wheel(0, 0);
    // Far to the right of the view, to show that the knob stops at the end of its track. The full
    // range is 600 - 200 = 400, and the end of the track gives 398.
    far.ns_event->location = {5000, 50};
    knob.mouse_dragged(far);
    EXPECT_EQ(scroll->offset().x, 400 - 2);
    EXPECT_EQ(delegate->sources.back(), LMNScrollView::source_knob);

    scroll->scroll_to(LMNScrollView::source_program, false, 0, 300);
    scroll->layout_knobs();
    set_content({600, 120});
    // The view is now 300 high and the content 120, so the old offset of 300 is no longer
    // possible. The resize brings it back to 0 and reports itself as the source.
    scroll->set_frame({0, 0, 200, 300});
    EXPECT_EQ(scroll->offset().y, 0);
    EXPECT_EQ(delegate->sources.back(), LMNScrollView::source_resize);
}

TEST_F(ScrollViewTest, AViewAsLongAsItsKnobKeepsAFiniteOffset) {
    set_content({200, 500});
    scroll->scroll_to_origin(LMNScrollView::source_program, false, 0, 30);
    // The knob then has 40 - 40 = 0 points of travel, and a position divided by that travel would
    // not be finite. origin_from_knob has to keep the current origin, {0, 30}.
    scroll->set_frame({0, 0, 200, 40});  // the knob is 40 high
    auto o = scroll->origin_from_knob(*scroll->vertical_knob);
    EXPECT_TRUE(std::isfinite(o.y));
    EXPECT_EQ(o, (point{0, 30}));
}

TEST_F(ScrollViewTest, InsertingDocumentViews) {
    auto first = LMNView::make<LMNView>();
    first->set_frame({0, 0, 200, 300});
    auto before = scroll->content_size;
    // Index 5 is past the end of an empty document, so the view goes in at 0, and the return value
    // is the index actually used.
    EXPECT_EQ(scroll->insert_document_view(first, 5, true), 0u);
    EXPECT_EQ(scroll->content_size, before);  // appending never fits
    auto second = LMNView::make<LMNView>();
    second->set_frame({0, 300, 250, 40});
    EXPECT_EQ(scroll->insert_document_view(second, 0, true), 0u);
    EXPECT_EQ(scroll->document->sublayers().front(), second);
    // The size covers both views: width is the larger of 200 and 250, and height is the lower edge
    // of the second, 300 + 40. Inserting also ties the view to the host, as the next check shows.
    EXPECT_EQ(scroll->content_size, (platform::size{250, 340}));
    EXPECT_EQ(second->nsview.lock(), host);
}

// A gesture that begins mostly sideways, 10 against 2, goes to the delegate and leaves the offset
// alone. The ended event has no distance of its own and still belongs to the swipe. One that
// begins 1 against 10 scrolls as usual, even with swipes enabled.
TEST_F(ScrollViewTest, HorizontalTouchpadSwipesGoToTheDelegate) {
    set_content({200, 500});
    scroll->trackpad_swipe_enabled = true;
    scroll->scroll_wheel(touchpad(10, 2, event_phase::began));
    scroll->scroll_wheel(touchpad(5, 1, event_phase::changed));
    scroll->scroll_wheel(touchpad(0, 0, event_phase::ended));
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"began", "changed", "ended"}));
    EXPECT_EQ(scroll->offset(), (point{0, 0}));
    scroll->scroll_wheel(touchpad(1, 10, event_phase::began));  // vertical: scrolls
    EXPECT_EQ(scroll->offset().y, 10);
}

}  // namespace
}  // namespace kova_test
