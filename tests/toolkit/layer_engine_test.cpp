// The engine's model: conversion, hit tests, autoresizing, transactions and
// animations on the manual frame clock, coalesced frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/layer/transaction.h"
#include "tests/support/main_loop.h"
#include "tests/toolkit/layer_fixture.h"

using platform::layer;
using platform::point;
using platform::rect;

namespace kova_test {
namespace {

// Adds nothing to the fixture but a suite name. Tests here call make_host themselves when they
// need a tree on screen.
class LayerEngineTest : public LayerTest {};

TEST_F(LayerEngineTest, ConversionAndHitTestsFollowScrollMasksAndHiddenLayers) {
    auto host = make_host();
    // A scrolled, masking pane with one row in view and one scrolled away.
    auto pane = plain_layer({10, 10, 50, 50}, "pane");
    pane->set_masks_to_bounds(true);
    // The bounds origin is the scroll offset. The row at y 30 in the pane appears at 10 + 30 - 20
    // = 20 in the root and covers y 20 to 40. The point (15, 25) becomes (5, 35) in the pane,
    // inside the row, while (15, 15) becomes (5, 25), just above it.
    pane->set_bounds({{0, 20}, {50, 50}});
    auto row = plain_layer({0, 30, 20, 20}, "row");
    auto gone = plain_layer({0, 0, 20, 10}, "gone");
    pane->add_sublayer(row);
    pane->add_sublayer(gone);
    // A masking box whose child reaches past it, a hidden layer, and a
    // non-masking box whose child lies outside it.
    auto box = plain_layer({60, 60, 20, 20}, "box");
    box->set_masks_to_bounds(true);
    // In the root this child spans 70 to 100 on both axes, but its parent ends at 80. So (75, 75)
    // hits it and (85, 85) falls through to the root.
    auto big = plain_layer({10, 10, 30, 30}, "big");
    box->add_sublayer(big);
    auto hidden = plain_layer({0, 80, 20, 20}, "hidden");
    hidden->set_hidden(true);
    auto open = plain_layer({60, 0, 10, 10}, "open");
    // Lands at x 80 to 90 in the root, wholly to the right of its parent, which ends at 70.
    auto outside = plain_layer({20, 0, 10, 10}, "outside");
    open->add_sublayer(outside);
    for (auto& l : {pane, box, hidden, open}) root_->add_sublayer(l);

    struct hit_case {
        point at;
        const char* expected;
    } cases[] = {
        {{15, 25}, "row"},      // the row, shifted up by the scroll offset
        {{15, 5}, "root"},      // where the scrolled-away row would be: outside the pane
        {{15, 15}, "pane"},     // the pane's empty top
        {{75, 75}, "big"},      // the child inside its masking parent
        {{85, 85}, "root"},     // the child's part outside the masking parent
        {{5, 85}, "root"},      // a hidden layer is not hit
        {{85, 5}, "outside"},   // a child outside a parent that does not mask
        {{150, 150}, nullptr},  // outside everything
    };
    // make_host leaves the root unnamed, and the cases tell layers apart by name.
    root_->set_name("root");
    for (const auto& c : cases) {
        auto* hit = root_->hit_test(c.at);
        SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        if (!c.expected) {
            EXPECT_EQ(hit, nullptr);
        } else {
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->name(), c.expected);
        }
    }

    // A null target means the coordinates of the top of the tree. The row's origin (0, 30) loses
    // the scroll offset of 20 and gains the pane's origin (10, 10), which gives (10, 20).
    EXPECT_EQ(row->convert_to({0, 0}, nullptr), (point{10, 20}));
    EXPECT_EQ(row->convert_from({10, 20}, nullptr), (point{0, 0}));
    // Layers in different branches convert through their common ancestor. The point (5, 5) in the
    // row is (15, 25) in the root, and the origin of big is (70, 70) there, so the result is (-55,
    // -45). The next line goes the other way: (70, 70) less (10, 20) is (60, 50).
    EXPECT_EQ(row->convert_to({5, 5}, big.get()), (point{-55, -45}));
    EXPECT_EQ(big->convert_to({0, 0}, row.get()), (point{60, 50}));
}

TEST_F(LayerEngineTest, AutoresizingMasksSpreadTheSuperlayersGrowth) {
    struct mask_case {
        unsigned mask;
        rect expected;
    } cases[] = {
        {18, {10, 10, 70, 40}},  // width and height
        {2, {10, 10, 70, 20}},   // width
        {1, {60, 10, 20, 20}},   // left margin
        {8, {10, 30, 20, 20}},   // top margin
        {0, {10, 10, 20, 20}},
    };
    for (const auto& c : cases) {
        auto parent = plain_layer({0, 0, 100, 100});
        auto child = plain_layer({10, 10, 20, 20});
        child->set_autoresizing_mask(c.mask);
        parent->add_sublayer(child);
        // The mask and the parent must be in place before this resize, since the child is adjusted
        // by the difference between old and new size. The parent grows by 50 and 20, so mask 18
        // turns 20 by 20 into 70 by 40, and mask 1 moves x from 10 to 60.
        parent->set_frame({0, 0, 150, 120});
        EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
    }
}

TEST_F(LayerEngineTest, BoundsListenersRunAfterEveryBoundsChange) {
    auto l = plain_layer({0, 0, 10, 10});
    std::vector<rect> seen;
    // Reads the bounds inside the callback, so the recorded values also prove that the listener
    // runs after the new bounds are in place.
    auto id = l->add_bounds_listener([&] { seen.push_back(l->bounds()); });
    l->set_bounds({{0, 5}, {10, 10}});
    // Setting the frame changes the size of the bounds but keeps their origin, so the second
    // record still starts at (0, 5).
    l->set_frame({3, 3, 20, 10});
    l->set_position({50, 50});  // no bounds change
    l->remove_bounds_listener(id);
    l->set_bounds({{0, 0}, {1, 1}});
    EXPECT_EQ(seen, (std::vector<rect>{{0, 5, 10, 10}, {0, 5, 20, 10}}));
}

TEST_F(LayerEngineTest, ManyChangesMarkOnceAndPaintOnce) {
    auto host = make_host();
    auto l = plain_layer({0, 0, 10, 10});
    root_->add_sublayer(l);
    // Paints the pending work first. Otherwise a frame would already be scheduled and the loop
    // below could not add exactly one.
    host->render_frame();
    int scheduled = host->frames_scheduled();
    {
        platform::transaction t;
        // Without this the changes would start implicit animations, which need further frames, and
        // the second render_frame below could not report that there was nothing to paint.
        t.set_disable_actions(true);
        for (int i = 0; i < 1000; ++i) {
            l->set_position({double(i % 50) + 5, 5});
            l->set_opacity(i % 2 ? 0.5 : 1.0);
        }
    }
    EXPECT_EQ(host->frames_scheduled(), scheduled + 1);
    int painted = host->frames_painted();
    EXPECT_TRUE(host->render_frame());
    EXPECT_FALSE(host->render_frame());
    EXPECT_EQ(host->frames_painted(), painted + 1);
}

struct AnimationTest : LayerTest {
    void SetUp() override {
        LayerTest::SetUp();
        host = make_host();
        l = plain_layer({0, 0, 10, 10});
        root_->add_sublayer(l);
        host->render_frame();  // on screen: changes may animate from now on
    }
    // Runs frames until `seconds` have passed on the frame clock.
    void run_frames(double seconds, double step = 1.0 / 60.0) {
        // Each step moves the clock before painting, so values read afterwards belong to the last
        // painted frame. The clock can end up to one step past `seconds`.
        for (double t = 0; t < seconds; t += step) {
            host->advance(step);
            host->render_frame();
        }
    }
    std::shared_ptr<platform::offscreen_host> host;
    platform::layer_ptr l;
};

TEST_F(AnimationTest, ImplicitChangesAnimateForAQuarterSecondFromTheValueOnScreen) {
    l->set_opacity(0.0);
    EXPECT_EQ(l->animation_keys(), std::vector<std::string>{"opacity"});
    // The model already holds 0, but what is presented stays at the old value until the frame
    // clock moves.
    EXPECT_DOUBLE_EQ(l->presented().opacity, 1.0);
    host->advance(0.125);
    host->render_frame();
    double halfway = l->presented().opacity;
    // The standard curve is past half its change at half its time.
    EXPECT_LT(halfway, 0.5);
    EXPECT_GT(halfway, 0.0);
    // A new change starts from the value on screen.
    l->set_opacity(1.0);
    EXPECT_DOUBLE_EQ(l->presented().opacity, halfway);
    // The second change has its own full quarter second, counted from the moment it was made and
    // not from the first change.
    run_frames(0.25);
    EXPECT_FALSE(l->has_animations());
    EXPECT_DOUBLE_EQ(l->presented().opacity, 1.0);
    EXPECT_FALSE(host->animating());
}

TEST_F(AnimationTest, ASpringScaleOvershootsOnceAndSettles) {
    platform::basic_animation spring;
    spring.key_path = "transform.scale";
    spring.from = 0.8;
    spring.to = 1.0;
    spring.duration = platform::spring_settling_duration;
    spring.curve = platform::timing_curve::spring;
    // The key only names the animation and need not match its key path.
    l->add_animation(spring, "show");
    EXPECT_DOUBLE_EQ(l->presented().transform_scale, 0.8);
    // Scaling leaves the model geometry, and so hit tests, alone.
    const auto frame = l->frame();
    double highest = 0.0;
    for (double t = 0; t < spring.duration; t += 1.0 / 60.0) {
        host->advance(1.0 / 60.0);
        host->render_frame();
        highest = std::max(highest, l->presented().transform_scale);
        // The point lies half a unit inside the corner. At scale 0.8 the 10 unit layer would cover
        // only 1 to 9 around its centre, so this would miss if hit tests followed the scale.
        EXPECT_EQ(l->hit_test({frame.min_x() + 0.5, frame.min_y() + 0.5}), l.get());
    }
    // The travel is 0.2, so these limits ask for an overshoot of between 5 and 25 percent of it.
    EXPECT_GT(highest, 1.01);
    EXPECT_LT(highest, 1.05);
    EXPECT_FALSE(l->has_animations());
    EXPECT_DOUBLE_EQ(l->presented().transform_scale, 1.0);
    EXPECT_EQ(l->frame(), frame);
}

// Places its sublayer in layout, as constraints do.
struct placing_layer : layer {
    platform::point place{5, 5};
    // front() needs at least one sublayer, so no frame may be rendered between adding such a layer
    // to the tree and giving it a child.
    void layout_sublayers() override { sublayers().front()->set_position(place); }
};

TEST_F(AnimationTest, ALayerMovedByLayoutLeavesNoTraceOfAnyFrame) {
    auto parent = std::make_shared<placing_layer>();
    parent->set_frame({0, 0, 100, 100});
    root_->add_sublayer(parent);
    {
        platform::transaction quiet;
        // Moving the layer to its new parent and colouring it must not start animations of their
        // own.
        quiet.set_disable_actions(true);
        l->remove_from_superlayer();
        parent->add_sublayer(l);
        l->set_background(platform::color{1, 0, 0, 1});
    }
    run_frames(0.1);
    EXPECT_EQ(host->pixel(5, 5), 0xffff0000u);
    parent->place = {55, 55};
    // Changing place alone tells the engine nothing. This call is what makes the next frame run
    // layout again.
    parent->set_needs_layout();
    // Steps of 0.1 seconds make any animated move jump far between frames, so each frame has to
    // clear the area the one before had painted.
    run_frames(0.5, 0.1);
    ASSERT_FALSE(l->has_animations());
    // Centred at (55, 55), the layer covers 50 to 60, so the square from 0 to 50 must be fully
    // transparent. The old place and the path from it lie in that square.
    int traces = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) traces += alpha_of(host->pixel(x, y)) > 0;
    EXPECT_EQ(traces, 0);
    EXPECT_EQ(host->pixel(55, 55), 0xffff0000u);
}

TEST_F(AnimationTest, WhatNeverAnimates) {
    auto fresh = plain_layer({0, 0, 5, 5});
    root_->add_sublayer(fresh);
    fresh->set_position({40, 40});  // not yet on screen
    // This layer is on screen, so it could animate, yet new contents and an added sublayer start
    // nothing.
    l->set_contents(platform::image::filled({2, 2}, 1, 0xff00ff00));
    l->add_sublayer(plain_layer({0, 0, 1, 1}));
    // Refusal is set per layer and per property, and has to come before the change it should
    // affect.
    l->set_refused_actions({"position"});
    l->set_position({30, 30});
    {
        platform::transaction t;
        t.set_disable_actions(true);
        l->set_opacity(0.3);
        platform::transaction inner;  // inherits the disabled actions
        l->set_bounds({{0, 0}, {20, 20}});
    }
    EXPECT_FALSE(fresh->has_animations());
    EXPECT_FALSE(l->has_animations());
    // With no animation the presented value follows the model at once, without a frame in between.
    EXPECT_DOUBLE_EQ(l->presented().opacity, 0.3);
}

TEST_F(AnimationTest, NestedTransactionsInheritAndCompleteInnerFirst) {
    std::vector<std::string> order;
    {
        platform::transaction outer;
        outer.set_duration(1.0);
        outer.set_curve(platform::timing_curve::linear);
        outer.set_completion([&] { order.push_back("outer"); });
        {
            platform::transaction inner;
            inner.set_completion([&] { order.push_back("inner"); });
            // The inner transaction sets neither duration nor curve, so this move takes one second
            // on a linear curve from the outer one.
            l->set_position({50, 50});
        }
        EXPECT_DOUBLE_EQ(platform::transaction::current_duration(), 1.0);
    }
    host->advance(0.5);
    host->render_frame();
    // Linear over the inherited second: half way.
    EXPECT_DOUBLE_EQ(l->presented().position.x, 27.5);
    // Both scopes have closed by now, but their completions wait for the animation and not for the
    // end of the block.
    EXPECT_TRUE(order.empty());
    run_frames(0.6);
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(AnimationTest, ACompletionWithoutAnimationsRunsOnTheNextLoopTurn) {
    bool done = false;
    {
        platform::transaction t;
        t.set_disable_actions(true);
        t.set_completion([&] { done = true; });
        l->set_position({50, 50});
    }
    // Closing the transaction does not call the completion in place, even with nothing to wait
    // for. It needs a turn of the main loop, but no advance of the frame clock.
    EXPECT_FALSE(done);
    EXPECT_TRUE(run_until([&] { return done; }));
}

TEST_F(AnimationTest, AnAnimationUnderAUsedKeyReplacesTheOldOne) {
    bool first_done = false;
    {
        platform::transaction t;
        t.set_completion([&] { first_done = true; });
        // Ten seconds is far longer than the test moves the clock, so this animation cannot finish
        // by itself.
        platform::basic_animation a{"position", std::nullopt, platform::point{90, 90}, 10.0};
        l->add_animation(a, "move");
    }
    platform::animation_group group{{{"opacity", 1.0, 0.0, 1.0}}, 1.0};
    l->add_animation(group, "move");
    EXPECT_EQ(l->animation_keys(), std::vector<std::string>{"move"});
    // The frame clock has not moved yet, so only the replacement can have ended the first
    // animation and released its completion.
    EXPECT_TRUE(run_until([&] { return first_done; }));
    host->advance(0.5);
    host->render_frame();
    // At half its time the fade from 1 to 0 is well past half its change. A linear run would show
    // 0.5 here, outside the range of 0.1 to 0.3.
    EXPECT_NEAR(l->presented().opacity, 0.2, 0.1);  // the group's member runs
    EXPECT_EQ(l->presented().position, l->position());
}

TEST_F(AnimationTest, AHostThatDoesNotDrawEndsAnimationsAtOnce) {
    int completions = 0;
    {
        platform::transaction t;
        t.set_completion([&] { ++completions; });
        l->set_position({60, 60});
    }
    ASSERT_TRUE(l->has_animations());
    // Ending the animations takes effect within this call, while the completion still arrives
    // through the main loop.
    host->set_draws(false);  // the window was hidden
    EXPECT_FALSE(l->has_animations());
    EXPECT_TRUE(run_until([&] { return completions == 1; }));
    {
        platform::transaction t;
        t.set_completion([&] { ++completions; });
        // While the host does not draw, a change that would otherwise animate takes its final
        // value directly, and its completion still runs.
        l->set_opacity(0.5);
    }
    EXPECT_FALSE(l->has_animations());
    EXPECT_TRUE(run_until([&] { return completions == 2; }));
    EXPECT_DOUBLE_EQ(l->presented().opacity, 0.5);
}

}  // namespace
}  // namespace kova_test
