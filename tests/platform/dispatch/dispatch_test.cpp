/*
 * Exercises serial, concurrent and main queues, then delayed blocks and repeating timers. Work is
 * posted from the test or from helper threads, and run_until pumps the main context until a
 * condition holds or the wait runs out. Timer tests replace the clock with one moved by hand, so
 * hours of schedule cost milliseconds; there a short real wait shows that nothing fires without
 * the clock moving. Blocks refer to locals of the test, so each test waits for them before its
 * checks.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;
using kova_test::run_until;

namespace {

// Installs a manual clock for the test and restores the steady clock after.
class ManualClock : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_clock(clock_); }
    void TearDown() override { platform::set_clock(nullptr); }
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};

}  // namespace

TEST(DispatchQueue, SerialRunsBlocksOneAtATimeInOrder) {
    auto q = platform::serial_queue("preference");
    EXPECT_EQ(q.label(), "preference");
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0}, overlap{0}, done{0};
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
            // fetch_add returns the value from before, so anything but 0 means that another block
            // was still inside.
            if (inside.fetch_add(1) != 0) overlap++;
            {
                // Keeps the vector intact even if blocks did overlap, so such a failure shows up
                // in the counter and not as a corrupted list.
                std::lock_guard lock(m);
                order.push_back(i);
            }
            inside.fetch_sub(1);
            // Raised last, so a count of 200 means that every push has finished.
            done++;
        });
    }
    ASSERT_TRUE(run_until([&] { return done == 200; }));
    EXPECT_EQ(overlap, 0);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueue, ConcurrentRunsBlocksSideBySide) {
    // Each block waits for the other: only side-by-side execution ends both.
    for (auto q : {platform::concurrent_queue("x_gmail"), platform::global_queue()}) {
        std::atomic<int> arrived{0}, done{0};
        for (int i = 0; i < 2; ++i) {
            q.async([&] {
                arrived++;
                while (arrived < 2) std::this_thread::yield();
                done++;
            });
        }
        ASSERT_TRUE(run_until([&] { return done == 2; })) << q.label();
    }
}

TEST(DispatchQueue, SyncRunsAfterEarlierBlocksAndPassesExceptionsBack) {
    auto q = platform::serial_queue("s");
    std::vector<int> order;
    std::atomic<bool> go{false};
    q.async([&] {
        while (!go) std::this_thread::yield();
        order.push_back(1);
    });
    // sync blocks this thread, so the gate has to be opened from another one; otherwise the first
    // block would spin forever and the second would not start.
    std::thread opener([&] { go = true; });
    q.sync([&] { order.push_back(2); });
    opener.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The exception crosses from the block to the thread that called sync.
    EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working after a sync block threw.
    bool ran = false;
    q.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, SyncOntoTheRunningQueueThrowsInsteadOfWaitingForItself) {
    auto a = platform::serial_queue("a");
    auto b = platform::serial_queue("b");
    auto c = platform::concurrent_queue("c");
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    // The third case is a cycle over two queues: a's block waits for b, and b's block asks for a,
    // which is still busy with the first block. Only a check of all the queues the thread is
    // inside can notice that.
    const Case cases[] = {
        {"serial onto itself", [&] { a.sync([&] { a.sync([] {}); }); }},
        {"concurrent onto itself", [&] { c.sync([&] { c.sync([] {}); }); }},
        {"back onto the outer queue", [&] { a.sync([&] { b.sync([&] { a.sync([] {}); }); }); }},
        {"main from the main thread", [&] { platform::main_queue().sync([] {}); }},
    };
    // Here c is the table row; the bodies captured the queue of the same name earlier.
    for (const auto& c : cases) EXPECT_THROW(c.body(), std::logic_error) << c.name;

    std::atomic<bool> threw{false}, done{false};
    // The same rule on a block started with async. Nobody waits for it, so the exception is caught
    // inside and passed on through a flag, set before done.
    a.async([&] {
        try {
            a.sync([] {});
        } catch (const std::logic_error&) {
            threw = true;
        }
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    EXPECT_TRUE(threw);
}

TEST(DispatchQueue, IsCurrentInsideItsOwnBlocksOnly) {
    auto a = platform::serial_queue("a");
    auto b = platform::serial_queue("b");
    EXPECT_FALSE(a.is_current());
    bool a_in_a = false, a_in_b = false, b_in_b = false;
    a.sync([&] {
        a_in_a = a.is_current();
        b.sync([&] {
            a_in_b = a.is_current();
            b_in_b = b.is_current();
        });
    });
    EXPECT_TRUE(a_in_a);
    EXPECT_TRUE(a_in_b);  // the thread still runs a's block
    EXPECT_TRUE(b_in_b);
}

TEST(DispatchQueue, ManySyncCallersOnOneSerialQueueAreSerialised) {
    auto q = platform::serial_queue("s");
    int counter = 0;  // unguarded on purpose: the queue is the guard
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Half of the calls wait and half do not, 250 of each per thread, so both ways of
                // posting compete for the queue.
                if (i % 2) {
                    q.sync([&] { ++counter; });
                } else {
                    q.async([&] { ++counter; });
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // An empty sync runs behind everything posted so far, so the counter is final when it is read.
    q.sync([] {});
    EXPECT_EQ(counter, 8 * 500);
}

TEST(MainQueue, RunsBlocksOnTheMainThreadInOrderWhenTheContextIsPumped) {
    std::vector<int> order;
    std::atomic<bool> all_main{true};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            platform::main_queue().async([&, i] {
                if (!platform::is_main_thread() || !platform::main_queue().is_current()) {
                    all_main = false;
                }
                // Needs no lock: the blocks run on the main thread, which is also the one that
                // reads the list.
                order.push_back(i);
            });
        }
    });
    // Joined before any pumping, so all 50 blocks are waiting when the next line looks.
    poster.join();
    EXPECT_TRUE(order.empty());  // nothing runs until the context is pumped
    ASSERT_TRUE(run_until([&] { return order.size() == 50; }));
    EXPECT_TRUE(all_main);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainQueue, SyncFromAWorkerWaitsForTheMainThread) {
    std::atomic<bool> done{false};
    bool ran_on_main = false;
    std::thread worker([&] {
        EXPECT_FALSE(platform::is_main_thread());
        platform::main_queue().sync([&] { ran_on_main = platform::is_main_thread(); });
        done = true;
    });
    // The loop has to run before the join. The worker is waiting for the main thread, so joining
    // first would leave each waiting for the other.
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ran_on_main);
}

// The tests' wait on the main context: a condition slower than the wait's own
// wake-up period (reading a window's pixels or an accessibility tree) must
// not keep the context's less urgent sources, such as GTK's redraws and idle
// callbacks, from running meanwhile.
TEST(MainLoopWait, ASlowConditionLeavesRedrawAndIdleSourcesRunning) {
    // In GLib a larger number is less urgent: these come to 120 and 200, both behind the default
    // priority of 0.
    const struct {
        const char* what;
        int priority;
    } cases[] = {
        {"a redraw", G_PRIORITY_HIGH_IDLE + 20},
        {"an idle callback", G_PRIORITY_DEFAULT_IDLE},
    };
    for (const auto& c : cases) {
        bool ran = false;
        const guint id = g_idle_add_full(
            c.priority,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &ran, nullptr);
        const bool held = run_until(
            [&] {
                // The condition's own cost, not a wait for anything.
                std::this_thread::sleep_for(5ms);
                return ran;
            },
            3s);
        // A source that did not run still points at the local flag, so it is removed before the
        // flag goes out of scope.
        if (!ran) g_source_remove(id);
        EXPECT_TRUE(held) << c.what;
    }
}

TEST_F(ManualClock, AfterFiresOnlyWhenTheClockReachesTheDeadlineInDeadlineOrder) {
    auto q = platform::serial_queue("t");
    std::mutex m;
    std::vector<int> fired;
    auto record = [&](int v) {
        // The value is copied because v ends when record returns; the lock and the list are shared
        // by reference.
        return [&, v] {
            std::lock_guard lock(m);
            fired.push_back(v);
        };
    };
    // Posted as 5, 1, 3, so running them in posting order would fail the last check.
    q.after(5s, record(5));
    q.after(1s, record(1));
    q.after(3s, record(3));
    auto count = [&] {
        std::lock_guard lock(m);
        return fired.size();
    };
    // A real pause shows that nothing fires on its own.
    EXPECT_FALSE(run_until([&] { return count() > 0; }, 50ms));
    // At 2 s only the 1 s block is due. The next step moves to 12 s and makes two blocks due at
    // once, which must still run as 3, then 5.
    clock_->advance(2s);
    ASSERT_TRUE(run_until([&] { return count() == 1; }));
    clock_->advance(10s);
    ASSERT_TRUE(run_until([&] { return count() == 3; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 3, 5}));
}

TEST_F(ManualClock, AfterZeroRunsOnTheNextTurnOfTheQueue) {
    std::atomic<bool> ran{false};
    // The clock stands still here: a zero delay is due at once, without anyone advancing it.
    platform::global_queue().after(0s, [&] { ran = true; });
    EXPECT_TRUE(run_until([&] { return ran.load(); }));
}

TEST_F(ManualClock, RepeatingTimerFiresEveryIntervalWhileStarted) {
    std::atomic<int> calls{0};
    auto q = platform::serial_queue("repeat");
    platform::repeating_timer timer(60s, q, [&] { calls++; });
    // Two whole intervals pass before start, and they must not be made up for later.
    clock_->advance(120s);
    EXPECT_FALSE(run_until([&] { return calls > 0; }, 30ms)) << "fired before start";

    timer.start();
    EXPECT_TRUE(timer.is_running());
    clock_->advance(59s);
    EXPECT_FALSE(run_until([&] { return calls > 0; }, 30ms));
    for (int n = 1; n <= 3; ++n) {
        // The first round adds only the second missing after 59; the later ones add a full
        // interval. Waiting for each call before moving on keeps several due intervals from
        // merging into one.
        clock_->advance(n == 1 ? 1s : 60s);
        ASSERT_TRUE(run_until([&] { return calls == n; })) << n;
    }
    // Falling far behind gives one call, not a burst.
    clock_->advance(600s);
    ASSERT_TRUE(run_until([&] { return calls == 4; }));
    EXPECT_FALSE(run_until([&] { return calls > 4; }, 30ms));

    timer.pause();
    EXPECT_FALSE(timer.is_running());
    // Time that passes during a pause yields no call, neither now nor after the restart.
    clock_->advance(600s);
    EXPECT_FALSE(run_until([&] { return calls > 4; }, 30ms));

    timer.start();  // a new schedule: one interval from now
    clock_->advance(60s);
    ASSERT_TRUE(run_until([&] { return calls == 5; }));
}

TEST_F(ManualClock, ReleasedTimerNeverCallsAgainEvenFromItsOwnHandler) {
    std::atomic<int> calls{0};
    auto q = platform::serial_queue("repeat");
    std::unique_ptr<platform::repeating_timer> timer;
    // The handler captures the pointer that owns the timer, so the reset destroys the timer while
    // its own handler is running.
    timer = std::make_unique<platform::repeating_timer>(1s, q, [&] {
        calls++;
        timer.reset();  // a handler that stops its timer for good
    });
    timer->start();
    clock_->advance(1s);
    ASSERT_TRUE(run_until([&] { return calls == 1; }));
    // The count rises before the reset, so seeing 1 does not yet mean that the handler is done.
    // This empty block waits for it, and only then can the pointer be read without a race.
    q.sync([] {});
    EXPECT_EQ(timer, nullptr);
    // Five more intervals would be due if the schedule had survived the timer.
    clock_->advance(5s);
    EXPECT_FALSE(run_until([&] { return calls > 1; }, 30ms));
}
