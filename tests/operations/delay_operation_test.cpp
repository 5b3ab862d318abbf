#include "Core/operations/delay_operation.h"

#include <gtest/gtest.h>

#include "Core/operations/operation.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/timer_service.h"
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
    // Adds the delay and waits until its timer is set: the delay reads the
    // clock on its queue's thread, after it shows as executing, and a clock
    // moved before that would move its deadline too.
    bool started(const std::shared_ptr<VKOBaseOperation>& delay,
                 const std::vector<std::shared_ptr<VKOBaseOperation>>& chain = {}) {
        auto& timers = platform::detail::timer_service::instance();
        const auto before = timers.waiting();
        if (chain.empty()) {
            queue_.add_operation(delay);
        } else {
            add_chain(queue_, chain);
        }
        return executing(delay) && run_until([&] { return timers.waiting() > before; });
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
    ASSERT_TRUE(started(delay));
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
    ASSERT_TRUE(started(delay));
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
    ASSERT_TRUE(started(delay, {delay, next}));
    EXPECT_TRUE(stays_open(next));
    clock_->advance(60s);
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(next->typed_result(), 42);
    EXPECT_EQ(next->depth_prefix(), " 0 Count");
}
