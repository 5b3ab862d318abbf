#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composer/editor/html_read_pacer.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "tests/support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr auto k_interval = 200ms;

// A page whose reads are answered after a set time on the virtual clock (at
// once, inside the call, for zero), recording when each read started and
// how many changes it saw.
class HtmlReadPacerTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_clock(clock_); }
    void TearDown() override {
        pacer_.reset();
        // Answers still on their timers find the pacer gone.
        step(5s);
        platform::set_clock(nullptr);
    }

    void make_pacer(ms answer_after) {
        pacer_ = std::make_unique<VKOHtmlReadPacer>(
            [this, answer_after](std::function<void()> answered) {
                starts_.push_back(elapsed());
                seen_.push_back(changes_);
                ++out_;
                most_out_ = std::max(most_out_, out_);
                auto answer = [this, answered = std::move(answered)] {
                    --out_;
                    answered();
                };
                if (answer_after == 0ms)
                    answer();
                else
                    platform::main_queue().after(answer_after, std::move(answer));
            },
            k_interval);
    }

    ms elapsed() const { return std::chrono::duration_cast<ms>(clock_->now() - origin_); }

    // Moves the virtual clock on in 10 ms steps, letting every timer due by
    // each step run before the next.
    void step(ms by) {
        for (ms done = 0ms; done < by; done += 10ms) {
            clock_->advance(10ms);
            bool drained = false;
            // Due timers fire in the order of their deadlines: one due now
            // runs after every earlier one.
            platform::main_queue().after(0ms, [&] { drained = true; });
            ASSERT_TRUE(kova_test::run_until([&] { return drained; }));
        }
    }

    // A quick typist: a change every 100 ms for four seconds, then quiet.
    void type() {
        for (int key = 0; key < 40; ++key) {
            ++changes_;
            last_change_ = elapsed();
            pacer_->changed();
            step(100ms);
        }
        step(10s);
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    platform::clock::time_point origin_ = clock_->now();
    std::unique_ptr<VKOHtmlReadPacer> pacer_;
    std::vector<ms> starts_;
    std::vector<int> seen_;
    int changes_ = 0;
    ms last_change_{};
    int out_ = 0;
    int most_out_ = 0;
};

TEST_F(HtmlReadPacerTest, TypingReadsAtMostFiveASecondOneAtATimeAndTheLastKeysAreRead) {
    // How long the page takes to answer a read: at once, quickly, slower
    // than the pace (a page busy with a long body), and not until well
    // after the typing stopped.
    for (const ms answer_after : {0ms, 50ms, 350ms, 4500ms}) {
        SCOPED_TRACE("answered after " + std::to_string(answer_after.count()) + " ms");
        starts_.clear();
        seen_.clear();
        changes_ = 0;
        out_ = most_out_ = 0;
        origin_ = clock_->now();
        make_pacer(answer_after);
        type();

        ASSERT_FALSE(starts_.empty());
        for (std::size_t i = 0; i + 5 < starts_.size(); ++i)
            EXPECT_GE(starts_[i + 5] - starts_[i], 1s)
                << "six reads within a second from read " << i;
        EXPECT_EQ(most_out_, 1);
        // No read waits longer than the pace or the page makes it: while a
        // change is pending the next read starts as soon as both allow.
        const ms longest_wait = std::max<ms>(k_interval, answer_after) + 10ms;
        for (std::size_t i = 0; i + 1 < starts_.size(); ++i) {
            if (seen_[i] < changes_) {
                EXPECT_LE(starts_[i + 1] - starts_[i], longest_wait) << "read " << i;
            }
        }
        // The last read saw every change, and came after the last one.
        EXPECT_EQ(seen_.back(), changes_);
        EXPECT_GE(starts_.back(), last_change_);
        EXPECT_EQ(out_, 0);
        pacer_.reset();
    }
}

TEST_F(HtmlReadPacerTest, AFlushReadsAtOnceOrRightAfterTheReadOutAndThenRunsItsCompletion) {
    make_pacer(300ms);
    pacer_->changed();
    ASSERT_EQ(starts_.size(), 1u);

    // A flush while a read is out waits for that answer, not for the pace.
    std::optional<ms> flushed;
    step(100ms);
    pacer_->read_now([&] { flushed = elapsed(); });
    EXPECT_EQ(starts_.size(), 1u) << "a second read while one is out";
    step(200ms);
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[1], 300ms);
    EXPECT_FALSE(flushed) << "the completion ran before its read was answered";
    step(300ms);
    ASSERT_TRUE(flushed);
    EXPECT_EQ(*flushed, 600ms);

    // Nothing out and the pace not yet passed: a flush still reads at once.
    make_pacer(0ms);
    const auto before = starts_.size();
    pacer_->changed();
    bool done = false;
    pacer_->read_now([&] { done = true; });
    EXPECT_EQ(starts_.size(), before + 2);
    EXPECT_TRUE(done);
    EXPECT_EQ(starts_.back(), starts_[before]);
}

}  // namespace
