/*
 * Drives small operations through a queue and checks the state, result, error and log lines they
 * leave after finishing, throwing, being cancelled or being skipped. A test sets a step's body,
 * flags and blocks before queueing it, because the queue may start it at once on another thread,
 * then waits for a state and reads the outcome. Steps whose body stays open hold the queue until
 * the test finishes or cancels them. Parent links carry errors upward, while dependencies decide
 * whether a later step runs at all.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/operations/operation_fixture.h"

using namespace kova_test;
using State = VKOBaseOperation::State;

namespace {

// An error with detail of its own, as the HTTP layer throws them.
class DetailedError : public VKOError {
  public:
    DetailedError(int status, int retry_after)
        : VKOError("http", status, "Service Unavailable"), retry_after(retry_after) {}
    // Reachable only if the stored error keeps its thrown type; a copy made as a plain VKOError
    // would lose it.
    int retry_after;
};

// root <- ... <- leaf, each the child of the one before. An operation and
// its parent hold each other until it finishes: the steps a test left
// unfinished finish when it ends, so that the tree frees itself.
struct step_tree {
    explicit step_tree(int levels) {
        for (int i = 0; i < levels; ++i) {
            ops.push_back(std::make_shared<Step>());
            if (i > 0) ops[i - 1]->add_children({ops[i]});
        }
    }
    // A copy would share the same steps, and the first of the two to be destroyed would finish
    // them under the other.
    step_tree(const step_tree&) = delete;
    step_tree& operator=(const step_tree&) = delete;
    ~step_tree() {
        // Steps the test already finished are passed over, since finishing twice writes a log
        // line. The true argument ends the step; false would only record a result and error.
        for (auto& op : ops)
            if (!op->is_finished()) op->finish_op({}, nullptr, true);
    }
    const std::shared_ptr<Step>& operator[](std::size_t i) const { return ops[i]; }

    std::vector<std::shared_ptr<Step>> ops;
};

}  // namespace

TEST(OperationState, RawValues) {
    EXPECT_EQ(VKOBaseOperation::raw_value(State::ready), "Ready");
    EXPECT_EQ(VKOBaseOperation::raw_value(State::executing), "Executing");
    EXPECT_EQ(VKOBaseOperation::raw_value(State::finished), "Finished");
    EXPECT_EQ(VKOBaseOperation::state_from_raw_value("Executing"), State::executing);
    // The lookup is case-sensitive: the raw value is "Ready", so "ready" gives nullopt just as an
    // empty string does.
    EXPECT_EQ(VKOBaseOperation::state_from_raw_value("ready"), std::nullopt);
    EXPECT_EQ(VKOBaseOperation::state_from_raw_value(""), std::nullopt);
}

TEST_F(OperationTest, FinishingWithAResultEndsQuietly) {
    auto op = std::make_shared<Step>(7);
    EXPECT_EQ(op->state(), State::ready);
    queue_.add_operation(op);
    ASSERT_TRUE(finished(op));
    EXPECT_EQ(op->result_as<int>(), 7);
    EXPECT_FALSE(op->error());
    EXPECT_FALSE(op->is_cancelled());
    // Success writes nothing to the log, so any line here would come from a failure or a misuse.
    EXPECT_TRUE(lines().empty());
}

// A step ends when finish is called, not when its body returns. The open step has run once, yet it
// stays executing and keeps its place in the queue, so the next one cannot start before the late
// finish.
TEST_F(OperationTest, ReturningFromTheBodyDoesNotEndTheOperation) {
    auto open = std::make_shared<Step>();
    open->body = stays_open;
    auto next = std::make_shared<Step>(1);
    queue_.add_operations({open, next});
    ASSERT_TRUE(run_until([&] { return open->runs == 1; }));
    EXPECT_FALSE(run_until([&] { return next->runs > 0; }, std::chrono::milliseconds(30)))
        << "the width-1 queue must stay blocked";
    EXPECT_EQ(open->state(), State::executing);
    open->finish(std::string("late"), nullptr);  // from another thread than the body's
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(open->result_as<std::string>(), "late");
}

TEST_F(OperationTest, ThrowingBodyLogsTwiceAndCopiesTheErrorToEveryAncestor) {
    step_tree ops(3);
    auto leaf = ops[2];
    // An earlier failure of another child put its error on the root.
    auto earlier = std::make_shared<Step>();
    ops[0]->add_children({earlier});
    // Keeps this set-up failure out of the log lines checked below, while its error still reaches
    // the root.
    earlier->log_error = false;
    earlier->finish({}, std::make_exception_ptr(VKOError(data_error::missing_folder)));
    // The root now holds missing_folder. Finding missing_account there later proves that a newer
    // error from a child replaces one that was copied up before.
    ASSERT_EQ(*ops[0]->error(), data_error::missing_folder);
    leaf->body = throwing(VKOError(data_error::missing_account));
    queue_.add_operation(leaf);
    ASSERT_TRUE(finished(leaf));

    EXPECT_EQ(*leaf->error(), data_error::missing_account);
    // The flag marks a copied error, so it is false on the leaf that threw and true on both
    // ancestors.
    EXPECT_FALSE(leaf->propagated_error);
    for (auto& ancestor : {ops[0], ops[1]}) {
        ASSERT_TRUE(ancestor->error());
        EXPECT_EQ(*ancestor->error(), data_error::missing_account);
        EXPECT_TRUE(ancestor->propagated_error);
    }
    auto logged = lines();
    ASSERT_GE(logged.size(), 2u);
    const auto& op_error = logged.back();
    // The leaf's failure writes two lines in a fixed order, the detailed one first and the short
    // op_error last, so they are read from the end of the log.
    const auto& operation_error = logged[logged.size() - 2];
    EXPECT_EQ(operation_error.level, log_level::error);
    // Searching with rfind from position 0 tests for a prefix. Both nils are the result and the
    // error: this line describes the leaf before its error is stored, and names data_error 11 only
    // further on.
    EXPECT_EQ(operation_error.text.rfind("operation error -- 2 Step nil nil isCancelled false", 0),
              0u)
        << operation_error.text;
    EXPECT_NE(operation_error.text.find("data_error 11"), std::string::npos);
    EXPECT_EQ(op_error.level, log_level::error);
    EXPECT_EQ(op_error.text, "op_error -- 2 Step " +
                                 VKOError(data_error::missing_account).localized_description());
}

TEST_F(OperationTest, ErrorsKeepTheirThrownTypeAndLogNoForeignMessage) {
    struct Case {
        const char* name;
        std::function<void(Step&)> body;
        std::string domain;
    };
    // Errors derived from VKOError keep their own domain. Anything else that is thrown, even the
    // int 42, ends up in the domain "exception", so a body cannot escape the operation by throwing
    // an odd type.
    const Case cases[] = {
        {"enumeration", throwing(VKOError(gmail_error::missing_service)), "gmail_error"},
        {"subclass", throwing(DetailedError(503, 30)), "http"},
        {"foreign", throwing(std::runtime_error("token=secret-value")), "exception"},
        {"not an exception", [](Step&) { throw 42; }, "exception"},
    };
    for (const auto& c : cases) {
        auto op = std::make_shared<Step>();
        op->body = c.body;
        queue_.add_operation(op);
        ASSERT_TRUE(finished(op)) << c.name;
        ASSERT_TRUE(op->error()) << c.name;
        EXPECT_EQ(op->error()->domain(), c.domain) << c.name;
        EXPECT_TRUE(op->error_ptr()) << c.name;
        // What an alert shows of a foreign failure: words, never a type.
        if (c.domain == "exception") {
            const std::string told = op->error()->localized_description();
            EXPECT_NE(told.find("Try it again"), std::string::npos) << told;
            for (const char* type : {"runtime_error", "std::", "exception"})
                EXPECT_EQ(told.find(type), std::string::npos) << told;
        }
    }
    auto subclass = std::make_shared<Step>();
    subclass->body = throwing(DetailedError(503, 30));
    queue_.add_operation(subclass);
    ASSERT_TRUE(finished(subclass));
    // Reading error() shows only the VKOError side. Rethrowing the stored pointer is what proves
    // the whole object survived, with its retry_after of 30.
    try {
        std::rethrow_exception(subclass->error_ptr());
    } catch (const DetailedError& e) {
        EXPECT_EQ(e.retry_after, 30);
    } catch (...) {
        ADD_FAILURE() << "the error lost its type";
    }
    // The text of the foreign runtime_error must not reach any log line, because such a message
    // can hold private data.
    for (const auto& text : texts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(OperationTest, SecondFinishIsLoggedUnlessCancelledAndChangesNothing) {
    auto op = std::make_shared<Step>(1);
    queue_.add_operation(op);
    ASSERT_TRUE(finished(op));
    // This call offers both a new result and an error; neither is taken, and the only trace is the
    // warning.
    op->finish(2, std::make_exception_ptr(VKOError(data_error::missing_data)));
    EXPECT_EQ(op->result_as<int>(), 1);
    EXPECT_FALSE(op->error());
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"operation already finished " + op->description()}));
    // The result appears as its type, int, and not as its value 1. The string begins with a space
    // because depth 0 puts no dashes before it.
    EXPECT_EQ(op->description(), " 0 Step int nil isCancelled false");

    auto cancelled = std::make_shared<Step>();
    cancelled->body = stays_open;
    queue_.add_operation(cancelled);
    ASSERT_TRUE(executing(cancelled));
    cancelled->cancel();
    // Cancelling a running step finishes it at once, without any finish call from its body. A
    // queued step behaves differently and waits for its queue.
    EXPECT_EQ(cancelled->state(), State::finished);
    cancelled->finish(3, nullptr);
    EXPECT_FALSE(cancelled->result().has_value());
    // The one line is the warning from the first half of the test.
    EXPECT_EQ(lines().size(), 1u) << "a cancelled operation finishes again silently";
}

TEST_F(OperationTest, LogErrorFalseSilencesTheLineButStillCopiesUpward) {
    step_tree ops(2);
    ops[1]->log_error = false;
    // The step was never queued: finish also ends one that is still ready, and the copy to the
    // parent happens all the same.
    ops[1]->finish({}, std::make_exception_ptr(VKOError(icon_error::missing_path)));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(*ops[0]->error(), icon_error::missing_path);
    EXPECT_TRUE(ops[0]->propagated_error);
}

TEST_F(OperationTest, TolerantErrorStaysHomeAndFirstErrorStays) {
    step_tree other(2);
    other[1]->propagate_error_to_parent = false;
    other[1]->finish({}, std::make_exception_ptr(VKOError(data_error::missing_data)));
    EXPECT_FALSE(other[0]->error());
    EXPECT_FALSE(other[0]->propagated_error);

    // With false as its last argument finish_op records and leaves the step open, so it can be
    // called again. The error keeps its first value, invalid_path, while the result goes from 1 to
    // 2 to empty, because each call overwrites it.
    auto op = std::make_shared<Step>();
    op->finish_op(1, std::make_exception_ptr(VKOError(path_error::invalid_path)), false);
    op->finish_op(2, std::make_exception_ptr(VKOError(path_error::already_exist)), false);
    op->finish_op({}, nullptr, true);
    EXPECT_EQ(*op->error(), path_error::invalid_path);
    EXPECT_FALSE(op->result().has_value()) << "a none result overwrites";
}

TEST_F(OperationTest, ChainChecksLookAtTheFirstDependencyOnly) {
    enum class previous { failed, cancelled, interrupted, fine };
    struct Case {
        const char* name;
        previous first;
        previous second;
        bool error_interrupt;
        bool cancel_interrupt;
        bool ensure;
        bool runs;
    };
    // The two flags let a step run on after a failed or a cancelled first dependency. An
    // interrupted one stops it even with both flags off, ensure_execution overrules all three, and
    // a bad second dependency changes nothing. So "first failed" is skipped, but "second failed"
    // runs with the same flags.
    const Case cases[] = {
        {"first failed", previous::failed, previous::fine, true, true, false, false},
        {"first failed, tolerant", previous::failed, previous::fine, false, true, false, true},
        {"first cancelled", previous::cancelled, previous::fine, true, true, false, false},
        {"first cancelled, tolerant", previous::cancelled, previous::fine, true, false, false,
         true},
        {"first interrupted", previous::interrupted, previous::fine, false, false, false, false},
        {"second failed", previous::fine, previous::failed, true, true, false, true},
        {"second cancelled", previous::fine, previous::cancelled, true, true, false, true},
        {"ensure after failure", previous::failed, previous::fine, true, true, true, true},
        {"ensure after cancel", previous::cancelled, previous::fine, true, true, true, true},
        {"ensure after interrupt", previous::interrupted, previous::fine, true, true, true, true},
    };
    auto make = [](previous how) {
        // A plain step finishes by itself, which serves for fine; the cancelled kind is also made
        // plain and is cancelled later, before it is queued.
        auto op = std::make_shared<Step>();
        if (how == previous::failed) op->body = throwing(VKOError(data_error::missing_data));
        if (how == previous::interrupted) op->interrupt_chain = true;
        return op;
    };
    for (const auto& c : cases) {
        auto first = make(c.first), second = make(c.second);
        auto op = std::make_shared<Step>(5);
        op->add_dependency(first);
        op->add_dependency(second);
        op->error_interrupt_chain = c.error_interrupt;
        op->cancel_interrupt_chain = c.cancel_interrupt;
        op->ensure_execution = c.ensure;
        platform::operation_queue q("checks");
        // Cancelling has to come before queueing: a step that has already finished cannot be
        // cancelled any more, and the case would then test a fine dependency.
        if (c.first == previous::cancelled) first->cancel();
        if (c.second == previous::cancelled) second->cancel();
        q.add_operations({first, second});
        q.wait_until_all_operations_finished();
        q.add_operation(op);
        ASSERT_TRUE(finished(op)) << c.name;
        EXPECT_EQ(op->runs == 1, c.runs) << c.name;
        // A skipped step counts as cancelled and has no result, so the one expected value c.runs
        // settles all three checks.
        EXPECT_EQ(op->is_cancelled(), !c.runs) << c.name;
        EXPECT_EQ(op->result().has_value(), c.runs) << c.name;
        EXPECT_FALSE(op->error()) << c.name << ": a skipped step has no error of its own";
    }
}

TEST_F(OperationTest, EnsureExecutionIgnoresCancelSilently) {
    auto op = std::make_shared<Step>();
    op->ensure_execution = true;
    op->body = stays_open;
    queue_.add_operation(op);
    ASSERT_TRUE(executing(op));
    // Both ways of cancelling are ignored, and neither writes a warning. The step still ends
    // normally through finish.
    op->cancel();
    op->cancel_op(false);
    EXPECT_FALSE(op->is_cancelled());
    EXPECT_EQ(op->state(), State::executing);
    op->finish(1, nullptr);
    EXPECT_TRUE(lines().empty());
}

TEST_F(OperationTest, CancellingAQueuedOperationRunsItsCompletionAtOnce) {
    auto gate = std::make_shared<Step>();
    // The open gate fills the queue, so op is still waiting when it is cancelled.
    gate->body = stays_open;
    auto op = std::make_shared<Step>(1);
    std::atomic<int> complete_runs{0}, end_runs{0};
    std::atomic<bool> complete_saw_ready{false};
    op->set_complete_block([&](const std::shared_ptr<VKOBaseOperation>& self) {
        // The state is captured inside the block because it has to be ready at that moment;
        // reading it after the cancel would not show what the block saw.
        complete_saw_ready = self && self->state() == State::ready;
        ++complete_runs;
    });
    op->set_end_block([&](const std::shared_ptr<VKOBaseOperation>&) { ++end_runs; });
    auto parent = std::make_shared<Step>();
    parent->add_children({op});
    queue_.add_operations({gate, op});
    ASSERT_TRUE(executing(gate));

    op->cancel();
    // These counts are read without waiting, so both blocks must have run inside cancel() itself.
    EXPECT_EQ(complete_runs, 1);
    EXPECT_EQ(end_runs, 1);
    EXPECT_TRUE(complete_saw_ready);
    EXPECT_EQ(op->state(), State::ready) << "finished only once its queue starts it";
    // The parent link goes at the cancel too, although the state is still ready.
    EXPECT_EQ(op->parent(), nullptr);

    // Freeing the queue lets it reach the cancelled step, which then finishes without running its
    // body or its blocks a second time.
    gate->finish({}, nullptr);
    ASSERT_TRUE(finished(op));
    EXPECT_EQ(op->runs, 0);
    EXPECT_EQ(complete_runs, 1);
    EXPECT_EQ(end_runs, 1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(OperationTest, CancellingAFinishedOperationOnlyWarns) {
    step_tree ops(2);
    queue_.add_operation(ops[1]);
    ASSERT_TRUE(finished(ops[1]));
    // The finishing thread drops the parent link just after the state turns.
    ASSERT_TRUE(run_until([&] { return ops[1]->parent() == nullptr; }));
    ops[1]->cancel();
    EXPECT_FALSE(ops[1]->is_cancelled());
    // The two spaces are the message's own and the one that opens a depth 0 prefix. With the
    // parent still linked, the text would end in "- 1 Step".
    EXPECT_EQ(texts(), (std::vector<std::string>{"cannot cancel op isFinished  0 Step"}))
        << "the parent link is already dropped";
}

TEST_F(OperationTest, InterruptChainOnResult) {
    for (bool produces : {true, false}) {
        // An empty std::any stands for no result. With the value 1 the first step sets its own
        // interrupt_chain and the next is cancelled; with nothing produced the chain goes on.
        auto first = std::make_shared<Step>(produces ? std::any(1) : std::any());
        first->interrupt_chain_on_result = true;
        auto next = std::make_shared<Step>(2);
        add_chain(queue_, {first, next});
        ASSERT_TRUE(finished(next));
        EXPECT_EQ(first->interrupt_chain, produces);
        EXPECT_EQ(next->is_cancelled(), produces);
        EXPECT_EQ(next->runs, produces ? 0 : 1);
    }
}

TEST_F(OperationTest, InputBlockRunsFirstAndAThrowCancelsWithoutTheOperationErrorLine) {
    auto op = std::make_shared<Step>();
    std::vector<std::string> order;
    op->set_input_block(
        [&](const std::shared_ptr<VKOBaseOperation>&) { order.push_back("input"); });
    op->body = [&](Step& s) {
        order.push_back("body");
        s.finish({}, nullptr);
    };
    queue_.add_operation(op);
    ASSERT_TRUE(finished(op));
    EXPECT_EQ(order, (std::vector<std::string>{"input", "body"}));

    auto failing = std::make_shared<Composite>();
    auto child = std::make_shared<Step>();
    child->body = stays_open;
    failing->set_input_block([&](const std::shared_ptr<VKOBaseOperation>& self) {
        self->sub_queue().add_operation(child);
        // The child must be running before the throw, so that the test shows the cancel reaching
        // work already under way in the sub queue.
        while (!child->is_executing())
            std::this_thread::yield();  // pumping belongs to the main thread
        throw VKOError(operation_error::invalid_input);
    });
    queue_.add_operation(failing);
    ASSERT_TRUE(finished(failing));
    EXPECT_TRUE(failing->is_cancelled());
    EXPECT_TRUE(child->is_cancelled());
    EXPECT_EQ(*failing->error(), operation_error::invalid_input);
    // A throw from a body logs two lines; one from the input block logs the op_error line alone.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "op_error  0 Composite " +
                           VKOError(operation_error::invalid_input).localized_description()}));
}

TEST_F(OperationTest, ShouldExecuteFalseAndExecuteBlock) {
    struct Skipping : Step {
        bool should_execute() override { return false; }
    };
    auto skipped = std::make_shared<Skipping>();
    // With a value set, a result would show up if the body ran after all. Refusing to execute
    // still finishes the step, with no result and no error.
    skipped->value = 1;
    auto blocked = std::make_shared<Step>(1);
    std::atomic<int> block_runs{0};
    blocked->set_execute_block([&](const std::shared_ptr<VKOBaseOperation>& self) {
        ++block_runs;
        // The block takes over the duty of the body it replaces: without this call the step would
        // stay open.
        self->finish(std::string("block"), nullptr);
    });
    queue_.add_operations({skipped, blocked});
    ASSERT_TRUE(finished(skipped));
    ASSERT_TRUE(finished(blocked));
    EXPECT_EQ(skipped->runs, 0);
    EXPECT_FALSE(skipped->result().has_value());
    EXPECT_FALSE(skipped->error());
    EXPECT_EQ(blocked->runs, 0) << "the block runs instead of execute";
    EXPECT_EQ(block_runs, 1);
    EXPECT_EQ(blocked->result_as<std::string>(), "block");
}

TEST_F(OperationTest, DepthPrefixAndDescription) {
    step_tree ops(4);
    EXPECT_EQ(ops[0]->depth_prefix(), " 0 Step");
    // The prefix has one dash per level, then the depth and the class name, so the fourth step of
    // the chain reads "--- 3 Step".
    EXPECT_EQ(ops[3]->depth_prefix(), "--- 3 Step");
    auto typed = std::make_shared<OtherStep>();
    EXPECT_EQ(typed->depth_prefix(), " 0 OtherStep");
    EXPECT_EQ(typed->description(), " 0 OtherStep nil nil isCancelled false");
    typed->finish_op({}, std::make_exception_ptr(VKOError(data_error::missing_account)), false);
    // The error shows as its domain and code, and is already there although finish_op was told not
    // to end the step.
    EXPECT_EQ(typed->description(), " 0 OtherStep nil data_error 11 isCancelled false");
}

TEST_F(OperationTest, PreviousOpsFollowFirstDependencies) {
    auto a = std::make_shared<Step>(), b = std::make_shared<Step>(), c = std::make_shared<Step>();
    auto side = std::make_shared<Step>();
    b->add_dependency(a);
    c->add_dependency(b);
    c->add_dependency(side);
    // The walk goes from c to its first dependency b and on to a, nearest first. The step named
    // side is left out because it was added second.
    EXPECT_EQ(c->previous_ops(), (VKOOperationList{b, a}));
    EXPECT_TRUE(a->previous_ops().empty());
}
