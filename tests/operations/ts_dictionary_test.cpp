/*
 * Checks that VKOTSDictionary runs the blocks given to perform one at a time, in the order they
 * were scheduled, and that a block still waiting when the dictionary is released gets a null
 * pointer. Blocks run apart from the caller, so the tests wait on atomics before reading what a
 * block wrote.
 */
#include "Core/utilities/ts_dictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_loop.h"

using kova_test::run_until;
using Dict = VKOTSDictionary<std::string, int>;

TEST(TSDictionary, QueueIsLabelledByName) {
    Dict d("refreshing_folders");
    EXPECT_EQ(d.name(), "refreshing_folders");
    EXPECT_EQ(d.queue().label(), "TSDict_refreshing_folders");
}

TEST(TSDictionary, BlocksFromSeveralThreadsRunOneAfterAnotherInSchedulingOrder) {
    Dict d("order");
    std::vector<int> order;  // touched only inside blocks
    std::atomic<bool> first_scheduled{false};
    std::thread a([&] {
        d.perform([&](Dict::dictionary* dict) {
            (*dict)["k"] = 1;
            order.push_back(1);
        });
        first_scheduled = true;
    });
    std::thread b([&] {
        while (!first_scheduled) std::this_thread::yield();
        // The spin above fixes the order of scheduling. This block pushes 1 + 1 = 2 only if it
        // sees the value the first one stored.
        d.perform([&](Dict::dictionary* dict) { order.push_back((*dict)["k"] + 1); });
    });
    a.join();
    b.join();
    std::atomic<bool> done{false};
    // Blocks run in order, so once this last one has run, both earlier ones are through with the
    // list.
    d.perform([&](Dict::dictionary*) { done = true; });
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TSDictionary, ConcurrentTestAndSetOnOneKeyHasOneWinner) {
    Dict d("refresh");
    std::atomic<int> winners{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            d.perform([&](Dict::dictionary* dict) {
                // An insert succeeds only while the key is absent, so one of the eight blocks gets
                // true. No lock is needed because blocks do not overlap.
                if (dict->emplace("INBOX|a@example.com", 1).second) ++winners;
                ++answered;
            });
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(run_until([&] { return answered == 8; }));
    EXPECT_EQ(winners, 1);
}

TEST(TSDictionary, ABlockScheduledJustBeforeTheReleaseGetsNone) {
    auto d = std::make_unique<Dict>("gone");
    std::mutex hold;
    std::unique_lock held(hold);
    std::atomic<int> first_got{-1}, second_got{-1};
    d->perform([&](Dict::dictionary* dict) {
        first_got = dict != nullptr;
        std::lock_guard wait(hold);  // keeps the queue busy until the release
    });
    d->perform([&](Dict::dictionary* dict) { second_got = dict != nullptr; });
    // The first block must have received its pointer before the release, or it would get null as
    // well.
    ASSERT_TRUE(run_until([&] { return first_got != -1; }));
    // The release must not wait for the queue: the first block is stuck until the mutex is
    // unlocked on the next line, so waiting here would hang.
    d.reset();
    held.unlock();
    ASSERT_TRUE(run_until([&] { return second_got != -1; }));
    EXPECT_EQ(first_got, 1);
    EXPECT_EQ(second_got, 0);
}
