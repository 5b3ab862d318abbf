/*
 * Checks how notifications travel from post to the handlers added for a name and, if given, a
 * sender. Handlers run inside post, on the posting thread and in the order they were added, and a
 * token stands for each registration: resetting, replacing or destroying it ends the registration.
 * The later tests change the registrations during a delivery and from other threads, where a
 * removal has to wait for a call in progress on another thread. Those that hold a handler in place
 * use latches to fix the order of events.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::notification;
using platform::notification_center;
using platform::observer_token;

namespace {

// A flag one thread raises and another waits for, with a bound so that a
// fault shows as a failed expectation rather than a hung test.
class latch {
  public:
    void raise() {
        std::lock_guard lock(m_);
        up_ = true;
        cv_.notify_all();
    }
    // The flag is never lowered, so a raise that comes before the wait is not lost. Returns false
    // if the limit passes with the flag still down.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return up_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
};

constexpr auto kLongWait = std::chrono::seconds(10);

}  // namespace

TEST(NotificationCenter, DeliversByNameAndObjectFilterWithUserInfo) {
    notification_center centre;
    int sender_a = 0, sender_b = 0;
    std::vector<std::string> any_seen, a_seen;
    auto any = centre.add_observer("changed", nullptr, [&](const notification& n) {
        // A pointer, null when the key is absent or holds another type; the handler logs "-" for
        // that.
        const int* v = n.info<int>("value");
        any_seen.push_back(n.name + ":" + (v ? std::to_string(*v) : "-"));
    });
    // Hears only posts whose object is sender_a, so of the three "changed" posts just the first
    // arrives here, while the null filter above takes all three.
    auto only_a = centre.add_observer("changed", &sender_a, [&](const notification& n) {
        EXPECT_EQ(n.object, &sender_a);
        a_seen.push_back(n.name);
    });

    centre.post("changed", &sender_a, {{"value", 1}});
    centre.post("changed", &sender_b, {{"value", 2}});
    centre.post("changed");
    centre.post("other", &sender_a, {{"value", 4}});

    EXPECT_EQ(any_seen, (std::vector<std::string>{"changed:1", "changed:2", "changed:-"}));
    EXPECT_EQ(a_seen, (std::vector<std::string>{"changed"}));
}

TEST(NotificationCenter, InfoOfAnotherTypeReadsAsMissing) {
    notification n{"x", nullptr, {{"pref_info", std::string("text")}}};
    EXPECT_EQ(n.info<int>("pref_info"), nullptr);
    ASSERT_NE(n.info<std::string>("pref_info"), nullptr);
    EXPECT_EQ(*n.info<std::string>("pref_info"), "text");
    EXPECT_EQ(n.info<std::string>("absent"), nullptr);
}

TEST(NotificationCenter, ObserversRunInRegistrationOrderOnThePostingThread) {
    notification_center centre;
    std::vector<int> order;
    std::thread::id caller;
    auto first = centre.add_observer("n", nullptr, [&](const notification&) {
        order.push_back(1);
        caller = std::this_thread::get_id();
    });
    auto second =
        centre.add_observer("n", nullptr, [&](const notification&) { order.push_back(2); });
    std::thread poster([&] { centre.post("n"); });
    // Read before the join, because a joined thread no longer has its id.
    const auto poster_id = poster.get_id();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(caller, poster_id);
}

TEST(NotificationCenter, TokenRemovesOnResetDestructionAndMoveAssignment) {
    notification_center centre;
    int calls = 0;
    auto count = [&](const notification&) { ++calls; };
    {
        // Held to the end of the block: the post inside is counted, and the one after it finds no
        // observer.
        auto scoped = centre.add_observer("n", nullptr, count);
        centre.post("n");
    }
    centre.post("n");
    EXPECT_EQ(calls, 1);

    auto reset_me = centre.add_observer("n", nullptr, count);
    reset_me.reset();
    EXPECT_FALSE(reset_me);
    centre.post("n");
    EXPECT_EQ(calls, 1);

    auto replaced = centre.add_observer("n", nullptr, count);
    // The new observer is added first, then the assignment removes the one the token held before,
    // so calls stays at 1.
    replaced = centre.add_observer("n", nullptr, [](const notification&) {});
    centre.post("n");
    EXPECT_EQ(calls, 1);

    auto moved_from = centre.add_observer("n", nullptr, count);
    observer_token moved_to = std::move(moved_from);
    moved_from.reset();  // must not remove what now belongs to moved_to
    centre.post("n");
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenter, TokenMayOutliveItsCentre) {
    observer_token token;
    {
        notification_center centre;
        token = centre.add_observer("n", nullptr, [](const notification&) {});
        EXPECT_TRUE(token);
    }
    // The token notices that its centre is gone and reads as empty, and a reset is then harmless.
    EXPECT_FALSE(token);
    token.reset();
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalledAfterwards) {
    notification_center centre;
    int second_calls = 0;
    observer_token second;
    // Runs before the second observer in the same post and removes it, so the second is not called
    // even in the delivery already under way.
    auto first = centre.add_observer("n", nullptr, [&](const notification&) { second.reset(); });
    second = centre.add_observer("n", nullptr, [&](const notification&) { ++second_calls; });
    centre.post("n");
    centre.post("n");
    EXPECT_EQ(second_calls, 0);
}

TEST(NotificationCenter, HandlersMayPostRemoveThemselvesAndAddObservers) {
    notification_center centre;
    std::vector<std::string> log;
    // Declared ahead of the handler, which captures both by reference and assigns them while it
    // runs.
    observer_token self_removing, added_late;
    self_removing = centre.add_observer("outer", nullptr, [&](const notification&) {
        log.push_back("outer");
        // A nested post delivers at once, so "inner" is logged before this handler goes on.
        centre.post("inner");
        // Removal normally waits for a running call to end; from within that very call it has to
        // return, or the thread would wait for itself.
        self_removing.reset();
        added_late = centre.add_observer("outer", nullptr,
                                         [&](const notification&) { log.push_back("late"); });
    });
    auto inner =
        centre.add_observer("inner", nullptr, [&](const notification&) { log.push_back("inner"); });
    centre.post("outer");
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));
    // The first handler is gone by now and the one it added answers instead. That one was not
    // called by the post during which it was added.
    centre.post("outer");
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner", "late"}));
}

TEST(NotificationCenter, RemovalWaitsForACallRunningOnAnotherThread) {
    notification_center centre;
    latch entered, release;
    std::atomic<bool> handler_done{false};
    auto token = centre.add_observer("n", nullptr, [&](const notification&) {
        entered.raise();
        // Holds the call open until the test has seen that the removal waits. The limit keeps a
        // failure from hanging the program.
        release.wait_for(kLongWait);
        handler_done = true;
    });
    std::thread poster([&] { centre.post("n"); });
    ASSERT_TRUE(entered.wait_for(kLongWait));

    std::atomic<bool> done_when_removed{false};
    latch removed;
    std::thread remover([&] {
        token.reset();
        // Read straight after reset returns: it is true only if reset waited for the handler to
        // finish.
        done_when_removed = handler_done.load();
        removed.raise();
    });
    // The removal must still be waiting while the handler is held.
    EXPECT_FALSE(removed.wait_for(std::chrono::milliseconds(50)));
    release.raise();
    remover.join();
    poster.join();
    EXPECT_TRUE(done_when_removed);
}

TEST(NotificationCenter, ThrowingHandlerLeavesTheObserverRemovable) {
    notification_center centre;
    auto token = centre.add_observer("n", nullptr,
                                     [](const notification&) { throw std::runtime_error("x"); });
    // The exception passes out of post to the caller.
    EXPECT_THROW(centre.post("n"), std::runtime_error);
    token.reset();  // would wait forever if the failed call were still counted as running
    EXPECT_NO_THROW(centre.post("n"));
}

TEST(NotificationCenter, ConcurrentPostsAndRegistrationsDeliverEveryPost) {
    notification_center centre;
    constexpr int kThreads = 4, kPosts = 500;
    std::atomic<int> delivered{0};
    // Called from four threads at once, hence the atomic counter.
    auto counter = centre.add_observer("tick", nullptr, [&](const notification&) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                // Added and removed on every turn to change the list while other threads post. Its
                // filter is the centre's address and the posts carry no object, so it is never
                // called itself.
                auto churn = centre.add_observer("tick", &centre, [](const notification&) {});
                centre.post("tick");
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads with 500 posts each make 2000 deliveries, none lost to the changing list.
    EXPECT_EQ(delivered.load(), kThreads * kPosts);
}

TEST(NotificationCenter, DefaultCentreIsOneInstance) {
    EXPECT_EQ(&notification_center::default_center(), &notification_center::default_center());
}
