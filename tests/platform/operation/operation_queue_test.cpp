#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/operation/operation_queue.h"
#include "tests/support/main_loop.h"

using kova_test::run_until;

namespace {

// An asynchronous operation that records its start and ends only when
// end() is called (by its body or by the test). A cancelled one ends at start.
class probe : public platform::operation {
  public:
    probe(std::string name, std::vector<std::string>* log, std::mutex* log_mutex)
        : name_(std::move(name)), log_(log), log_mutex_(log_mutex) {}

    bool is_executing() const override { return state_ == 1; }
    bool is_finished() const override { return state_ == 2; }

    void start() override {
        {
            std::lock_guard lock(*log_mutex_);
            log_->push_back(name_ + (is_cancelled() ? " cancelled" : ""));
        }
        state_ = 1;
        state_changed();
        if (is_cancelled() || end_in_body) end();
    }

    void end() {
        state_ = 2;
        state_changed();
    }

    std::atomic<bool> end_in_body{false};

  private:
    std::string name_;
    std::vector<std::string>* log_;
    std::mutex* log_mutex_;
    std::atomic<int> state_{0};
};

class OperationQueue : public ::testing::Test {
  protected:
    std::shared_ptr<probe> make(const std::string& name, bool ends_itself = false) {
        auto p = std::make_shared<probe>(name, &log_, &mutex_);
        p->end_in_body = ends_itself;
        return p;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool started(std::size_t n) {
        return run_until([&] { return log().size() >= n; });
    }
    // Gives a wrong start the chance to show up before a negative check.
    bool stays_at(std::size_t n) {
        return !run_until([&] { return log().size() > n; }, std::chrono::milliseconds(30));
    }

    std::mutex mutex_;
    std::vector<std::string> log_;
};

}  // namespace

TEST_F(OperationQueue, StartsWhenEveryDependencyHasFinished) {
    platform::operation_queue q("deps");
    auto first = make("first"), second = make("second"), waiting = make("waiting", true);
    waiting->add_dependency(first);
    waiting->add_dependency(second);
    EXPECT_EQ(waiting->dependencies(),
              (std::vector<std::shared_ptr<platform::operation>>{first, second}));
    q.add_operations({first, second, waiting});
    ASSERT_TRUE(started(2));
    EXPECT_FALSE(waiting->is_ready());
    first->end();
    EXPECT_TRUE(stays_at(2)) << "started with its second dependency still running";
    second->end();
    waiting->wait_until_finished();
    EXPECT_EQ(log().back(), "waiting");
}

TEST_F(OperationQueue, CancelledOperationIsReadyAtOnceAndStillStarted) {
    platform::operation_queue q("cancel");
    platform::operation_queue other("other");
    auto blocker = make("blocker");
    auto cancelled = make("c");
    cancelled->add_dependency(blocker);  // a dependency in another queue
    other.add_operation(blocker);
    q.add_operation(cancelled);
    ASSERT_TRUE(started(1));
    EXPECT_TRUE(stays_at(1));
    cancelled->cancel();
    cancelled->wait_until_finished();
    EXPECT_EQ(log(), (std::vector<std::string>{"blocker", "c cancelled"}));
    EXPECT_FALSE(blocker->is_finished());
    blocker->end();
}

TEST_F(OperationQueue, WidthCountsOperationsFromStartUntilFinishedNotUntilStartReturns) {
    struct Case {
        int width;
        std::size_t first_wave;
    };
    for (auto c : {Case{1, 1}, Case{2, 2}, Case{platform::operation_queue::unlimited, 5}}) {
        log_.clear();
        platform::operation_queue q("width", c.width);
        std::vector<std::shared_ptr<probe>> ops;
        for (int i = 0; i < 5; ++i) ops.push_back(make(std::to_string(i)));
        q.add_operations({ops.begin(), ops.end()});
        ASSERT_TRUE(started(c.first_wave)) << c.width;
        EXPECT_TRUE(stays_at(c.first_wave)) << c.width;
        EXPECT_EQ(q.operation_count(), 5u);
        ops[0]->end();
        ASSERT_TRUE(started(std::min<std::size_t>(c.first_wave + 1, 5))) << c.width;
        for (auto& op : ops) {
            ASSERT_TRUE(run_until([&] { return op->is_executing() || op->is_finished(); }));
            op->end();
        }
        q.wait_until_all_operations_finished();
        EXPECT_EQ(q.operation_count(), 0u);
    }
}

TEST_F(OperationQueue, ReadyOperationsStartInTheOrderAdded) {
    platform::operation_queue q("order", 1);
    auto gate = make("gate");
    auto late = make("late", true), b = make("b", true), c = make("c", true);
    late->add_dependency(gate);
    platform::operation_queue gates("gates");
    gates.add_operation(gate);
    ASSERT_TRUE(started(1));
    q.add_operations({late, b, c});
    ASSERT_TRUE(started(3));
    EXPECT_TRUE(stays_at(3));
    gate->end();
    q.wait_until_all_operations_finished();
    EXPECT_EQ(log(), (std::vector<std::string>{"gate", "b", "c", "late"}));
}

TEST_F(OperationQueue, ReadyOperationsStartByPriorityThenInTheOrderAdded) {
    using platform::queue_priority;
    platform::operation_queue q("priority", 1);
    // The first occupies the queue's one slot while the others are added.
    auto running = make("running");
    q.add_operation(running);
    ASSERT_TRUE(started(1));

    platform::operation_queue gates("gates");
    auto gate = make("gate");
    gates.add_operation(gate);
    ASSERT_TRUE(started(2));
    struct Case {
        const char* name;
        queue_priority priority;
        bool waits_for_gate;
    };
    const Case cases[] = {
        {"normal 1", queue_priority::normal, false},
        {"low", queue_priority::low, false},
        {"very high 1", queue_priority::very_high, false},
        {"normal 2", queue_priority::normal, false},
        {"very high waiting", queue_priority::very_high, true},
        {"very high 2", queue_priority::very_high, false},
        {"high", queue_priority::high, false},
        {"very low", queue_priority::very_low, false},
    };
    for (const auto& c : cases) {
        auto op = make(c.name, true);
        op->set_queue_priority(c.priority);
        if (c.waits_for_gate) op->add_dependency(gate);
        q.add_operation(op);
    }
    EXPECT_TRUE(stays_at(2));
    running->end();
    // The dependency is still respected: the waiting one starts once its
    // gate ends, after the ready ones of any priority that went first.
    ASSERT_TRUE(started(9));
    gate->end();
    q.wait_until_all_operations_finished();
    EXPECT_EQ(log(), (std::vector<std::string>{"running", "gate", "very high 1", "very high 2",
                                               "high", "normal 1", "normal 2", "low", "very low",
                                               "very high waiting"}));
}

TEST_F(OperationQueue, OperationsListsTheUnfinishedInOrderAdded) {
    platform::operation_queue q("list", 1);
    auto a = make("a"), b = make("b"), c = make("c");
    q.add_operations({a, b, c});
    ASSERT_TRUE(started(1));
    EXPECT_EQ(q.operations(), (std::vector<std::shared_ptr<platform::operation>>{a, b, c}));
    a->end();
    ASSERT_TRUE(started(2));
    EXPECT_EQ(q.operations(), (std::vector<std::shared_ptr<platform::operation>>{b, c}));
    q.cancel_all_operations();
    b->end();
    q.wait_until_all_operations_finished();
    EXPECT_EQ(log().back(), "c cancelled");
}

TEST_F(OperationQueue, AnOperationGoesIntoOneQueueOnce) {
    platform::operation_queue q("once");
    platform::operation_queue other("other");
    auto op = make("op", true);
    auto again = make("again");
    q.add_operation(again);
    EXPECT_THROW(other.add_operation(again), std::logic_error);
    EXPECT_THROW(q.add_operations({op, again}), std::logic_error);
    EXPECT_EQ(q.operation_count(), 1u) << "a refused batch adds nothing";
    // Its start runs on a worker and writes to this fixture: let it happen
    // before the test ends, or a late start would touch a freed fixture.
    ASSERT_TRUE(started(1));
    again->end();
    q.wait_until_all_operations_finished();
    EXPECT_THROW(q.add_operation(again), std::logic_error) << "finished";
}

TEST_F(OperationQueue, AddOperationsCanWaitAndTheQueueOutlivesItsObject) {
    std::vector<std::shared_ptr<platform::operation>> ops;
    for (int i = 0; i < 20; ++i) ops.push_back(make(std::to_string(i), true));
    platform::operation_queue("wait", 3).add_operations(ops, true);
    for (auto& op : ops) EXPECT_TRUE(op->is_finished());

    auto gate = make("gate");
    auto after = make("after", true);
    after->add_dependency(gate);
    {
        platform::operation_queue gone("gone");
        gone.add_operations({gate, after});
    }
    ASSERT_TRUE(run_until([&] { return gate->is_executing(); }));
    gate->end();
    after->wait_until_finished();
}

// Records whether it was started on the main thread.
class main_probe : public probe {
  public:
    using probe::probe;
    void start() override {
        on_main = platform::is_main_thread();
        probe::start();
    }
    std::atomic<bool> on_main{false};
};

TEST_F(OperationQueue, TheMainQueueStartsOneOperationAtATimeOnTheMainThread) {
    auto& main = platform::main_operation_queue();
    EXPECT_EQ(main.max_concurrent(), 1);
    auto a = std::make_shared<main_probe>("a", &log_, &mutex_);
    auto b = std::make_shared<main_probe>("b", &log_, &mutex_);
    b->end_in_body = true;
    main.add_operation(a);
    main.add_operation(b);
    ASSERT_TRUE(started(1));
    EXPECT_TRUE(stays_at(1));
    a->end();
    ASSERT_TRUE(run_until([&] { return main.operation_count() == 0; }));
    EXPECT_EQ(log(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(a->on_main);
    EXPECT_TRUE(b->on_main);
}
