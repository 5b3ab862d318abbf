/*
 * Checks on a manual clock that VKORepeater calls its handler once per interval, on the queue it
 * was given or else on the global queue, and stays quiet while paused, in the background or after
 * its release. Clock time moves only through advance(), but the handler runs on another thread, so
 * each step advances the clock and then waits with run_until.
 */
#include "Core/utilities/repeater.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/clock.h"
#include "tests/support/main_loop.h"

using kova_test::run_until;
using namespace std::chrono_literals;

namespace {
class Repeater : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_clock(clock_); }
    // Resetting the clock keeps the manual one from staying in force for later tests in the same
    // process.
    void TearDown() override { platform::set_clock(nullptr); }
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};
}  // namespace

TEST_F(Repeater, FiresEverySixtySecondsOnItsQueueUntilPausedOrReleased) {
    auto q = platform::serial_queue("app_cycle");
    std::atomic<int> calls{0};
    std::atomic<bool> on_queue{true};
    VKORepeater* seen = nullptr;
    auto repeater = std::make_unique<VKORepeater>(60, 1, q, [&](VKORepeater& r) {
        seen = &r;
        if (!q.is_current()) on_queue = false;
        ++calls;
    });
    EXPECT_EQ(repeater->interval(), 60);
    EXPECT_EQ(repeater->tolerance(), 1);
    repeater->start();
    // Waiting for each call before the next advance shows that every 60 seconds bring one call,
    // not several at once.
    for (int n = 1; n <= 3; ++n) {
        clock_->advance(60s);
        ASSERT_TRUE(run_until([&] { return calls == n; })) << n;
    }
    EXPECT_TRUE(on_queue);
    // An empty block run in sync on the serial queue returns only after the handler has ended, so
    // the plain pointer can then be read.
    q.sync([] {});
    EXPECT_EQ(seen, repeater.get());

    repeater->pause();
    // This spans two intervals, so a timer that was still running would show up as further calls.
    clock_->advance(120s);
    EXPECT_FALSE(run_until([&] { return calls > 3; }, 30ms));
    repeater->start();
    clock_->advance(60s);
    ASSERT_TRUE(run_until([&] { return calls == 4; }));

    repeater->app_moved_to_background();
    clock_->advance(60s);
    EXPECT_FALSE(run_until([&] { return calls > 4; }, 30ms)) << "paused in the background";
    repeater->app_moved_to_foreground();
    clock_->advance(60s);
    ASSERT_TRUE(run_until([&] { return calls == 5; }));

    repeater.reset();
    clock_->advance(600s);
    EXPECT_FALSE(run_until([&] { return calls > 5; }, 30ms));
}

TEST_F(Repeater, WithoutAQueueTheHandlerRunsOnTheGlobalQueue) {
    std::atomic<bool> on_global{false};
    VKORepeater repeater(2, 0, {},
                         [&](VKORepeater&) { on_global = platform::global_queue().is_current(); });
    repeater.start();
    clock_->advance(2s);
    EXPECT_TRUE(run_until([&] { return on_global.load(); }));
}
