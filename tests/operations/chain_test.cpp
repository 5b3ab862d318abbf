/*
 * Runs chains of operations, directly through add_chain and through composites, and checks the
 * order of the steps, the result a composite builds from its children in each mode, and how errors
 * and cancels travel between steps, composite and parent. The usual path is to fill a Composite's
 * children and mode, add it to the fixture's queue_ and wait with finished() before reading its
 * state, since the steps run on other threads. Step bodies finish, throw or stay open as the case
 * needs. Several tests also compare the captured log, so an outcome that should be quiet is told
 * apart from a logged one.
 */
#include <gtest/gtest.h>

#include <typeindex>

#include "tests/operations/operation_fixture.h"

using namespace kova_test;
using mode = VKOBaseOperation::chain_mode;

namespace {

// The pointer form of any_cast gives null instead of throwing, so an empty value and a value of
// another type both read as an empty list. A test that must tell an empty list from no result has
// to check has_value() first.
std::vector<std::any> as_list(const std::any& value) {
    auto* list = std::any_cast<std::vector<std::any>>(&value);
    return list ? *list : std::vector<std::any>{};
}

// The any_cast by value throws on an element that is not an int, so a stray element fails the test
// instead of being skipped.
std::vector<int> ints(const std::any& value) {
    std::vector<int> out;
    for (auto& v : as_list(value)) out.push_back(std::any_cast<int>(v));
    return out;
}

// Without an argument the step holds an empty any, so it finishes with no result unless the test
// gives it a body.
std::shared_ptr<Step> step(std::any value = {}) {
    return std::make_shared<Step>(std::move(value));
}

}  // namespace

// The flag is a plain bool read without a wait: the completion has to run on the calling thread
// before add_chain returns.
TEST_F(OperationTest, EmptyChainCallsTheCompletionAtOnce) {
    bool called = false;
    add_chain(queue_, {}, [&](const VKOOperationList& ops) {
        called = true;
        EXPECT_TRUE(ops.empty());
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(queue_.operation_count(), 0u);
}

TEST_F(OperationTest, ChainRunsOneAfterAnotherAndHandsEachResultOn) {
    platform::operation_queue wide("wide");  // the chain alone orders the steps
    auto first = step(1);
    auto second = step();
    // Each body needs the result of the step before it: 1 becomes 1 + 10 = 11, and then 11 * 2 =
    // 22. In another order the total would differ or there would be no previous result to read.
    second->body = [](Step& s) { s.finish(*s.previous_result_as<int>() + 10, nullptr); };
    auto third = step();
    third->body = [](Step& s) { s.finish(*s.previous_result_as<int>() * 2, nullptr); };
    std::atomic<bool> done{false};
    VKOOperationList seen;
    add_chain(wide, {first, second, third}, [&](const VKOOperationList& ops) {
        // The list is not atomic, so it is written before done is set and read only after the wait
        // has seen done.
        seen = ops;
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    EXPECT_EQ(third->result_as<int>(), 22);
    EXPECT_EQ(seen, (VKOOperationList{first, second, third}));
}

TEST_F(OperationTest, FailingMiddleStepStopsTheChainAndFailsTheComposite) {
    auto composite = std::make_shared<Composite>();
    auto first = step(1), second = step(), third = step(3);
    second->body = throwing(VKOError(data_error::missing_thread));
    composite->children = {first, second, third};
    composite->mode = mode::op_map;
    // This parent is never queued. It is there to show the error climbing one level above the
    // composite, and it puts the composite at depth 1 and the steps at depth 2.
    auto root = std::make_shared<Step>();
    root->add_children({composite});
    queue_.add_operation(composite);
    ASSERT_TRUE(finished(composite));

    // The third step is cancelled because the second failed. It ends without running and carries
    // no error of its own.
    EXPECT_EQ(third->runs, 0);
    EXPECT_TRUE(third->is_cancelled());
    EXPECT_FALSE(third->error());
    EXPECT_FALSE(composite->result().has_value());
    EXPECT_EQ(*composite->error(), data_error::missing_thread);
    EXPECT_EQ(*root->error(), data_error::missing_thread);
    // The flag tells an error that came up from below from one the operation raised itself.
    EXPECT_TRUE(root->propagated_error);
    // The finished composite has let go of its child operations, although its children member,
    // filled by the test, still holds all three steps.
    EXPECT_TRUE(composite->children_ops().empty());
    // The composite itself logs nothing: the error is the child's.
    auto logged = texts();
    ASSERT_EQ(logged.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has one dash per level and then the depth, here 2 for the failing step.
    EXPECT_EQ(logged[1].rfind("op_error -- 2 Step ", 0), 0u) << logged[1];
}

TEST_F(OperationTest, TolerantMiddleStepLetsTheChainGoOn) {
    auto composite = std::make_shared<Composite>();
    auto first = step(1), second = step(), third = step();
    second->body = throwing(VKOError(data_error::missing_thread));
    // With these three flags cleared on the failing step, and one more on the step after it, the
    // thrown error neither stops the third step nor reaches the composite.
    second->cancel_interrupt_chain = false;
    second->error_interrupt_chain = false;
    second->propagate_error_to_parent = false;
    std::atomic<bool> saw_none{false};
    third->body = [&](Step& s) {
        // The step before it threw and left no result, so the third step must cope with an empty
        // optional here.
        saw_none = !s.previous_result_as<int>().has_value();
        s.finish(3, nullptr);
    };
    third->error_interrupt_chain = false;  // tolerant of the step before it
    composite->children = {first, second, third};
    composite->mode = mode::op_map;
    queue_.add_operation(composite);
    ASSERT_TRUE(finished(composite));
    EXPECT_EQ(third->runs, 1);
    EXPECT_TRUE(saw_none);
    EXPECT_FALSE(composite->error());
    // The failed step adds nothing to the mapped list: 1, no result and 3 give {1, 3}.
    EXPECT_EQ(ints(composite->result()), (std::vector<int>{1, 3}));
}

// EveryChainMode registers this type as a reducible list, which lets op_reduce open a vector of
// it.
struct Row {
    int n;
};
// It has the same shape as Row but is not registered, so a vector of it stays a single element
// when reduced.
struct Unknown {
    int n;
};

// Each case becomes one composite with one step per entry in results, and check looks at what the
// mode made of them.
TEST_F(OperationTest, EveryChainMode) {
    register_reducible_list<Row>();
    struct Case {
        const char* name;
        mode m;
        std::vector<std::any> results;
        std::function<void(const std::any&)> check;
    };
    auto none = [](const std::any& r) { EXPECT_FALSE(r.has_value()); };
    // The number is captured by value because the returned checker is called long after this
    // lambda has returned.
    auto is = [](int v) { return [v](const std::any& r) { EXPECT_EQ(std::any_cast<int>(r), v); }; };
    // The cases with a trailing empty result show how two modes differ: for 1, 2 and nothing,
    // op_last gives nothing, while op_last_good gives 2, the last result that is present.
    const Case cases[] = {
        {"none", mode::op_none, {1, 2}, none},
        {"map",
         mode::op_map,
         {1, {}, 2},
         [](const std::any& r) {
             // The empty result in the middle is dropped and leaves no gap in the list.
             EXPECT_EQ(ints(r), (std::vector<int>{1, 2}));
         }},
        {"map of nothing",
         mode::op_map,
         {{}, {}},
         [](const std::any& r) {
             // The result must be a list that is present but empty. The as_list check alone would
             // also pass if there were no result at all.
             ASSERT_TRUE(r.has_value());
             EXPECT_TRUE(as_list(r).empty());
         }},
        {"reduce",
         mode::op_reduce,
         {std::vector<std::any>{1, 2}, 3, {}},
         [](const std::any& r) {
             // The inner list opens into 1 and 2, the bare 3 is appended as it is, and the empty
             // result adds nothing.
             EXPECT_EQ(ints(r), (std::vector<int>{1, 2, 3}));
         }},
        {"reduce typed lists",
         mode::op_reduce,
         {std::vector<int>{1, 2}, 3, std::vector<std::any>{4}, std::vector<int>{}},
         [](const std::any& r) {
             // A typed int list opens just as a list of std::any does, and the two kinds may be
             // mixed. The empty list at the end adds no element.
             EXPECT_EQ(ints(r), (std::vector<int>{1, 2, 3, 4}));
         }},
        {"reduce a registered row type",
         mode::op_reduce,
         {std::vector<Row>{{1}, {2}}, std::vector<Unknown>{{7}}},
         [](const std::any& r) {
             auto list = as_list(r);
             // Two opened rows and one unopened vector make 2 + 1 = 3 elements, so the last
             // element is still the whole vector of Unknown.
             ASSERT_EQ(list.size(), 3u);
             EXPECT_EQ(std::any_cast<Row>(list[1]).n, 2);
             EXPECT_EQ(std::any_cast<std::vector<Unknown>>(list[2]).size(), 1u);
         }},
        {"reduce one level only",
         mode::op_reduce,
         {std::vector<std::any>{std::vector<std::any>{1}}, 2},
         [](const std::any& r) {
             // Only the outer list is opened: its one element, the inner list {1}, stays a list
             // and is followed by 2.
             auto list = as_list(r);
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(ints(list[0]), (std::vector<int>{1}));
         }},
        {"last", mode::op_last, {1, 2, {}}, none},
        {"last good", mode::op_last_good, {1, 2, {}}, is(2)},
        {"last good of nothing", mode::op_last_good, {{}, {}}, none},
        {"first", mode::op_first, {1, 2}, is(1)},
        {"first empty", mode::op_first, {}, none},
        {"last empty", mode::op_last, {}, none},
        {"map empty", mode::op_map, {}, [](const std::any& r) { EXPECT_TRUE(as_list(r).empty()); }},
    };
    for (const auto& c : cases) {
        auto composite = std::make_shared<Composite>();
        for (auto& v : c.results) composite->children.push_back(step(v));
        composite->mode = c.m;
        queue_.add_operation(composite);
        ASSERT_TRUE(finished(composite)) << c.name;
        // The checkers see only the result, so the trace is what names the case when one of them
        // fails. A failed ASSERT inside a checker leaves only that checker, not the loop.
        SCOPED_TRACE(c.name);
        c.check(composite->result());
        EXPECT_FALSE(composite->error());
    }
    // None of the modes may log anything, not even for a composite without children.
    EXPECT_TRUE(lines().empty());
}

TEST_F(OperationTest, ClassModeTakesTheFirstChildOfExactlyThatClass) {
    struct Case {
        const char* name;
        VKOOperationList children;
        std::optional<std::type_index> cls;
        std::optional<int> result;
    };
    const Case cases[] = {
        {"two of the class",
         {step(1), std::make_shared<OtherStep>(2), std::make_shared<OtherStep>(3)},
         typeid(OtherStep),
         2},
        {"only a subclass", {std::make_shared<OtherStep>(2)}, typeid(Step), std::nullopt},
        {"no children", {}, typeid(Step), std::nullopt},
    };
    for (const auto& c : cases) {
        auto composite = std::make_shared<Composite>();
        composite->children = c.children;
        composite->mode = mode::op_class;
        composite->op_class = c.cls;
        queue_.add_operation(composite);
        ASSERT_TRUE(finished(composite)) << c.name;
        // The match is on the exact type, so an OtherStep does not count as a Step although it
        // derives from it. With two matches the earlier one wins, which gives 2 and not 3.
        EXPECT_EQ(composite->result_as<int>(), c.result) << c.name;
    }
    EXPECT_TRUE(lines().empty());

    // With op_class left unset the composite still finishes, without a result, and logs one line.
    // The expected text has to equal the logged one letter for letter, and its depth of 1 comes
    // from the parent added below.
    auto without = std::make_shared<Composite>();
    without->children = {step(1)};
    without->mode = mode::op_class;
    auto root = std::make_shared<Step>();
    root->add_children({without});
    queue_.add_operation(without);
    ASSERT_TRUE(finished(without));
    EXPECT_FALSE(without->result().has_value());
    EXPECT_EQ(texts(), (std::vector<std::string>{"- 1 Composite op_class witohut a class"}));
}

TEST_F(OperationTest, ClassModeHandsOnTheErrorOfATolerantMatchingChild) {
    auto composite = std::make_shared<Composite>();
    auto failing = std::make_shared<OtherStep>();
    failing->body = throwing(VKOError(gmail_error::missing_response));
    // The child's error does not climb by itself. It reaches the composite only as the outcome of
    // the child that matches the class, and goes on to the parent from there.
    failing->propagate_error_to_parent = false;
    failing->log_error = false;
    composite->children = {step(1), failing};
    composite->mode = mode::op_class;
    composite->op_class = typeid(OtherStep);
    auto root = std::make_shared<Step>();
    root->add_children({composite});
    queue_.add_operation(composite);
    ASSERT_TRUE(finished(composite));
    EXPECT_EQ(*composite->error(), gmail_error::missing_response);
    EXPECT_EQ(*root->error(), gmail_error::missing_response) << "copied up as the composite's own";
    EXPECT_FALSE(failing->propagated_error);
    auto logged = texts();
    ASSERT_FALSE(logged.empty());
    // The child has its own logging turned off, so the last line is the composite's, at depth 1.
    EXPECT_EQ(logged.back().rfind("op_error - 1 Composite ", 0), 0u) << logged.back();
}

TEST_F(OperationTest, ACallersEndBlockOnTheLastStepIsReplacedByTheCompletion) {
    auto first = step(1), last = step(2);
    std::atomic<bool> own_end{false}, completion{false};
    last->set_end_block([&](const std::shared_ptr<VKOBaseOperation>&) { own_end = true; });
    // The chain puts its completion in the last step's end block, so the block set above is
    // overwritten and must not run.
    add_chain(queue_, {first, last}, [&](const VKOOperationList&) { completion = true; });
    ASSERT_TRUE(finished(last));
    ASSERT_TRUE(run_until([&] { return completion.load(); }));
    EXPECT_FALSE(own_end);
}

TEST_F(OperationTest, CancellingTheLastWaitingStepRunsTheCompletionAtOnce) {
    auto first = step(), last = step(2);
    // The first step keeps the chain occupied, so the last one is still waiting when it is
    // cancelled.
    first->body = stays_open;
    std::atomic<bool> completion{false};
    add_chain(queue_, {first, last}, [&](const VKOOperationList&) { completion = true; });
    ASSERT_TRUE(executing(first));
    last->cancel();
    // This is read without a wait, so the completion must have run by the time cancel() returns.
    EXPECT_TRUE(completion) << "before the earlier step has ended";
    EXPECT_FALSE(first->is_finished());
    // The first step does not finish by itself, so the test ends it before it waits for the last
    // one.
    first->finish({}, nullptr);
    ASSERT_TRUE(finished(last));
    EXPECT_EQ(last->runs, 0);
}

TEST_F(OperationTest, CancellingACompositeCancelsItsChildrenAndEndsItWithoutResult) {
    auto composite = std::make_shared<Composite>();
    auto running = step(), waiting = step(2), last = step(3);
    running->body = stays_open;
    composite->children = {running, waiting, last};
    composite->mode = mode::op_last_good;
    queue_.add_operation(composite);
    ASSERT_TRUE(executing(running));
    composite->cancel();
    ASSERT_TRUE(finished(composite));
    for (auto& child : {running, waiting, last}) EXPECT_TRUE(child->is_cancelled());
    // A cancel is not an error: the composite ends with neither a result nor an error, and its
    // parent would have nothing to pick up.
    EXPECT_FALSE(composite->result().has_value());
    EXPECT_FALSE(composite->error());
    // The run counts are read only after the last step of the chain has finished, when a step that
    // ran by mistake would have been counted.
    ASSERT_TRUE(finished(last));
    EXPECT_EQ(waiting->runs + last->runs, 0);
}

// The sending strip's Cancel may come while the send is still making its
// steps: those steps must not run either.
TEST_F(OperationTest, ACancelThatCameBeforeTheChildrenWereMadeEndsThemToo) {
    struct CancelledWhileMaking : Composite {
        void execute() override {
            // The cancel comes before run_children has been given the steps, so it cannot reach
            // them itself. They have to be cancelled when the already cancelled composite takes
            // them on.
            cancel_op(true);
            Composite::execute();
        }
    };
    auto composite = std::make_shared<CancelledWhileMaking>();
    auto first = step(1), second = step(2);
    composite->children = {first, second};
    queue_.add_operation(composite);
    ASSERT_TRUE(finished(composite));
    ASSERT_TRUE(finished(second));
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_EQ(first->runs + second->runs, 0);
}

TEST_F(OperationTest, ContinueCompletion) {
    for (bool fail : {false, true}) {
        auto composite = std::make_shared<Step>();
        // The composite stays open, so in the good run it is the block given to
        // chain_continue_completion that finishes it.
        composite->body = stays_open;
        queue_.add_operation(composite);
        ASSERT_TRUE(executing(composite));
        auto child = step(1);
        if (fail) child->body = throwing(VKOError(data_error::missing_data));
        composite->add_children({child});
        std::atomic<bool> continued{false};
        add_chain(composite->sub_queue(), {child},
                  chain_continue_completion(composite, [&](const VKOOperationList& ops) {
                      continued = ops.size() == 1;
                      composite->finish(std::string("picked"), nullptr);
                  }));
        // In the failing run the child's error ends the composite and the block is skipped, so
        // continued stays false and there is no result.
        ASSERT_TRUE(finished(composite)) << fail;
        EXPECT_EQ(continued, !fail);
        EXPECT_EQ(composite->result().has_value(), !fail);
    }
    std::atomic<bool> continued{false};
    auto gone = std::make_shared<Step>();
    auto completion =
        chain_continue_completion(gone, [&](const VKOOperationList&) { continued = true; });
    // This drops the test's only reference before the completion is called by hand. The block must
    // then still run, and on this thread, since the flag is read straight away.
    gone.reset();
    completion({});
    EXPECT_TRUE(continued) << "a composite that is gone still continues";
}

TEST_F(OperationTest, ErrorReachesEveryAncestorOfNestedComposites) {
    auto outer = std::make_shared<Composite>();
    auto inner = std::make_shared<Composite>();
    auto leaf = step();
    leaf->body = throwing(VKOError(draft_error::missing_draft));
    inner->children = {step(1), leaf};
    outer->children = {inner, step(2)};
    outer->mode = inner->mode = mode::op_map;
    queue_.add_operation(outer);
    ASSERT_TRUE(finished(outer));
    // The leaf's error climbs two levels, to inner and then to outer. Neither keeps a result,
    // although the first child of inner had already given 1.
    for (auto& op : VKOOperationList{outer, inner}) {
        EXPECT_EQ(*op->error(), draft_error::missing_draft);
        EXPECT_TRUE(op->propagated_error);
        EXPECT_FALSE(op->result().has_value());
    }
}

TEST_F(OperationTest, AFinishedTreeOfAThousandChildrenFreesItself) {
    // Weak pointers watch the operations without keeping them alive. A cycle of strong references
    // among composite, children and blocks would leave some of them unexpired, and the wait at the
    // end would fail.
    std::weak_ptr<VKOBaseOperation> weak_composite;
    std::vector<std::weak_ptr<VKOBaseOperation>> weak_children;
    {
        auto composite = std::make_shared<Composite>();
        for (int i = 0; i < 1000; ++i) {
            auto child = step(i);
            weak_children.push_back(child);
            composite->children.push_back(child);
        }
        composite->mode = mode::op_last;
        weak_composite = composite;
        queue_.add_operation(composite);
        ASSERT_TRUE(finished(composite));
        EXPECT_EQ(composite->result_as<int>(), 999);
        composite->children.clear();  // the test's own list
    }
    // Worker threads drop their last references just after the finish.
    ASSERT_TRUE(run_until([&] {
        if (!weak_composite.expired()) return false;
        for (auto& w : weak_children) {
            if (!w.expired()) return false;
        }
        return true;
    }));
}
