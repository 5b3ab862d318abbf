/*
 * Drives the delayed heap release with a clock moved by hand: activity is noted, the clock is
 * advanced, and the number of callbacks is compared after each step. The fixture puts the manual
 * clock in place before a test and takes it out afterwards, so a two-second quiet costs no two
 * seconds of real time. The last test needs no clock and calls release_free_heap directly on a
 * heap broken up by live blocks.
 */
#include "platform/dispatch/heap_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;
using kova_test::run_until;

namespace {

class HeapRelease : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_clock(clock_); }
    void TearDown() override { platform::set_clock(nullptr); }
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};

// One step of a case: frames painted (activity), then the clock moved on;
// afterwards the releases made so far.
struct step {
    int frames;
    platform::clock::duration then;
    // A running total for the case, not the number made in this step: {0, 10s, 1} after a first
    // release means that no second one came.
    int releases;
};

}  // namespace

TEST_F(HeapRelease, RunsOnceWhenTheQuietAfterTheLastActivityHasLasted) {
    const struct {
        const char* name;
        std::vector<step> steps;
    } cases[] = {
        {"one frame, then quiet", {{1, 2100ms, 1}}},
        {"the quiet not yet over", {{1, 1900ms, 0}, {0, 200ms, 1}}},
        {"a frame during the wait starts it again",
         {{1, 1500ms, 0}, {1, 1000ms, 0}, {0, 1100ms, 1}}},
        {"a long scroll releases once, after its last frame",
         {{1, 100ms, 0}, {1, 100ms, 0}, {1, 100ms, 0}, {1, 100ms, 0}, {1, 2100ms, 1}}},
        {"no release without new activity, one after it",
         {{1, 2100ms, 1}, {0, 10s, 1}, {3, 2100ms, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> releases{0};
        // Built after the counter its callback refers to, so it is destroyed first. Each case gets
        // its own, and no wait carries over from the case before.
        platform::heap_release release(2s, [&] { ++releases; });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            for (int f = 0; f < s.frames; ++f) release.note_activity();
            clock_->advance(s.then);
            // A release still due is polled for, since it may land after advance returns.
            if (releases.load() < s.releases)
                ASSERT_TRUE(run_until([&] { return releases.load() == s.releases; }));
            else  // a real pause shows that nothing more comes on its own
                EXPECT_FALSE(run_until([&] { return releases.load() > s.releases; }, 50ms));
            EXPECT_EQ(releases.load(), s.releases);
        }
    }
}

TEST_F(HeapRelease, AReleaseOwnerGoneBeforeTheQuietEndsReleasesNothing) {
    std::atomic<int> releases{0};
    {
        platform::heap_release release(2s, [&] { ++releases; });
        release.note_activity();
    }
    clock_->advance(3s);
    EXPECT_FALSE(run_until([&] { return releases.load() > 0; }, 50ms));
}

// Blocks freed between live ones stay in the allocator's heap, in use by
// nothing; the release gives their pages back.
TEST(ReleaseFreeHeap, GivesBackPagesFreedBetweenLiveBlocks) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's own allocator holds the blocks, not the C library's";
#endif
    // Of 4000 blocks, those at 99, 199 and so on up to 3999 are kept: 40 live, 3960 freed.
    constexpr std::size_t block = 4000, count = 4000, kept_every = 100;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(std::malloc(block));
        // Written to, so that the pages are really in memory before they are given back.
        std::memset(blocks.back(), 1, block);
    }
    // The exchange leaves null in each freed slot, so the last loop frees only the kept blocks and
    // passes over the others.
    for (std::size_t i = 0; i < count; ++i)
        if (i % kept_every != kept_every - 1) std::free(std::exchange(blocks[i], nullptr));
    EXPECT_TRUE(platform::release_free_heap());
    for (void* b : blocks) std::free(b);
}
