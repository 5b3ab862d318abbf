#include "platform/foundation/late_library.h"

#include <gmodule.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Ends the whole test program if the scope is not left in time: a deadlock
// cannot be failed any other way.
class deadlock_watch {
  public:
    explicit deadlock_watch(std::chrono::seconds limit)
        : watch_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "deadlocked: the threads still wait on each other\n");
                  std::_Exit(1);
              }
          }) {}
    ~deadlock_watch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watch_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;
};

TEST(LateLibrary, OpensOnAWorkerWhileTheMainThreadOpensAModule) {
    // The worker opens a library whose constructor opens a module; while it
    // is in that constructor, this thread opens a module as GIO does. With
    // the loader's lock taken before GModule's on one thread and after it on
    // the other, each would wait for the other for ever.
    int started[2], go[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(go), 0);
    ::setenv("KOVA_TEST_STARTED_FD", std::to_string(started[1]).c_str(), 1);
    ::setenv("KOVA_TEST_GO_FD", std::to_string(go[0]).c_str(), 1);
    deadlock_watch watch(std::chrono::seconds(60));

    bool worker_opened = false;
    std::thread worker([&] {
        const platform::late_library library(KOVA_TEST_OPENS_A_MODULE);
        worker_opened = library.is_open();
    });
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    // Let the constructor go on once this thread is (very likely) waiting
    // inside its own module's opening.
    std::thread go_ahead([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const char one = 1;
        EXPECT_EQ(::write(go[1], &one, 1), 1);
    });
    GModule* plain = g_module_open(KOVA_TEST_PLAIN_MODULE, G_MODULE_BIND_LOCAL);
    go_ahead.join();
    worker.join();

    EXPECT_TRUE(worker_opened);
    ASSERT_NE(plain, nullptr) << g_module_error();
    g_module_close(plain);
    ::unsetenv("KOVA_TEST_STARTED_FD");
    ::unsetenv("KOVA_TEST_GO_FD");
    for (int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);
}

TEST(LateLibrary, FindsItsFunctionsAndSaysWhyWhenItCannotOpen) {
    const platform::late_library library(KOVA_TEST_PLAIN_MODULE);
    ASSERT_TRUE(library.is_open()) << library.failure();
    auto* marker = reinterpret_cast<int (*)()>(library.symbol("kova_plain_module_marker"));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker(), 1);
    EXPECT_EQ(library.symbol("no_such_function"), nullptr);

    const platform::late_library missing("/nonexistent/libkova-missing.so.1");
    EXPECT_FALSE(missing.is_open());
    EXPECT_NE(missing.failure().find("libkova-missing"), std::string::npos) << missing.failure();
    EXPECT_EQ(missing.symbol("kova_plain_module_marker"), nullptr);
}

}  // namespace
