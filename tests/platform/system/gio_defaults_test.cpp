#include "platform/system/gio_defaults.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* k_child = "KOVA_GIO_RACE_CHILD";

// Two threads of a fresh process ask GIO, at the same moment, for the
// settings backend and for the proxy resolver (which reads its settings).
void race(bool made_first) {
    if (made_first) platform::make_gio_defaults();
    std::latch start(2);
    std::thread other([&] {
        start.arrive_and_wait();
        g_object_unref(g_settings_backend_get_default());
    });
    start.arrive_and_wait();
    g_proxy_resolver_get_default();
    other.join();
}

// The test runs the race in processes of this program started anew, where
// GIO has made nothing yet: the child runs it before the tests would start.
const bool child_done = [] {
    const char* mode = std::getenv(k_child);
    if (mode && std::string(mode) != "after-start") {
        race(std::string(mode) == "made-first");
        std::_Exit(0);
    }
    return false;
}();

// Whether the child ended within the limit; one that did not is killed.
// `test` runs only that test of the program, through its usual start.
bool child_ends(const std::string& mode, const std::string& test = {}) {
    std::vector<std::string> env{std::string(k_child) + "=" + mode};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {self, test.empty() ? nullptr : filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

TEST(GioDefaults, MadeFirstOnOneThreadNoTwoThreadsWaitForEachOther) {
    ASSERT_FALSE(child_done);
    int stuck = 0;
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i)
        if (!child_ends("made-first")) ++stuck;
    EXPECT_EQ(stuck, 0) << "of " << runs << " processes";
}

// Tests start threads of their own and through the code under test: every
// test program makes GIO's defaults when it starts, before its tests run, as
// the program does.
TEST(TestProgram, MakesGioDefaultsBeforeItsTestsStart) {
    if (const char* mode = std::getenv(k_child); mode && std::string(mode) == "after-start") {
        race(false);
        return;
    }
    const auto* self = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(self->test_suite_name()) + "." + self->name();
    int stuck = 0;
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i)
        if (!child_ends("after-start", name)) ++stuck;
    EXPECT_EQ(stuck, 0) << "of " << runs << " processes";
}

// Tests end the private session buses they start: the settings stay in
// memory, so GIO keeps no connection to such a bus, whose end would end the
// test's process. Nor does a test read or change the desktop's settings.
TEST(TestProgram, KeepsGioSettingsInMemory) {
    GSettingsBackend* backend = g_settings_backend_get_default();
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend");
    g_object_unref(backend);
}

}  // namespace
