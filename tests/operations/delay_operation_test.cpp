#include "Core/operations/delay_operation.h"

#include <gtest/gtest.h>

#include "Core/operations/operation.h"
#include "platform/dispatch/clock.h"
#include "tests/operations/operation_fixture.h"

using namespace kova_test;
using namespace std::chrono_literals;

namespace {

class DelayOperation : public OperationTest {
  protected:
    void SetUp() override {
        OperationTest::SetUp();
        platform::set_clock(clock_);
    }
    void TearDown() override {
        platform::set_clock(nullptr);
        OperationTest::TearDown();
    }
    // Gives a wrong early finish the chance to show up.
    static bool stays_open(const std::shared_ptr<VKOBaseOperation>& op) {
        return !run_until([&] { return op->is_finished(); }, 30ms);
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};

class Count : public VKOOperation<int> {
  public:
    void execute() override { finish(42, nullptr); }
};

}  // namespace

TEST_F(DelayOperation, WaitsItsSecondsOnTheClockThenEndsEmpty) {
    auto delay = std::make_shared<VKODelayOperation>();
    EXPECT_EQ(delay->seconds, 5);
    queue_.add_operation(delay);
    ASSERT_TRUE(executing(delay));
    clock_->advance(4s);
    EXPECT_TRUE(stays_open(delay));
    clock_->advance(1s);
    ASSERT_TRUE(finished(delay));
    EXPECT_FALSE(delay->result().has_value());
    EXPECT_FALSE(delay->error());
    EXPECT_TRUE(lines().empty());
}

TEST_F(DelayOperation, ZeroSecondsEndsOnTheNextTurnOfTheGlobalQueue) {
    auto delay = std::make_shared<VKODelayOperation>();
    delay->seconds = 0;
    queue_.add_operation(delay);
    ASSERT_TRUE(finished(delay));
}

TEST_F(DelayOperation, CancellingAWaitingDelayEndsItAndTheLateTimerStaysSilent) {
    auto delay = std::make_shared<VKODelayOperation>();
    queue_.add_operation(delay);
    ASSERT_TRUE(executing(delay));
    delay->cancel();
    EXPECT_TRUE(delay->is_finished());
    std::weak_ptr<VKODelayOperation> weak = delay;
    delay.reset();
    clock_->advance(5s);
    // The timer held the operation until it fired; then it lets go.
    ASSERT_TRUE(run_until([&] { return weak.expired(); }));
    EXPECT_TRUE(lines().empty());
}

TEST_F(DelayOperation, ADelayInAChainHoldsTheNextStepBack) {
    auto delay = std::make_shared<VKODelayOperation>();
    delay->seconds = 60;
    auto next = std::make_shared<Count>();
    add_chain(queue_, {delay, next});
    ASSERT_TRUE(executing(delay));
    EXPECT_TRUE(stays_open(next));
    clock_->advance(60s);
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(next->typed_result(), 42);
    EXPECT_EQ(next->depth_prefix(), " 0 Count");
}
