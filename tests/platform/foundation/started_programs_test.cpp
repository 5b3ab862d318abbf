/*
 * Checks that a variable marked as kept stays readable in this process but is absent from the
 * environment meant for started programs, by both routes: the list of NAME=value strings and a
 * GAppLaunchContext. A second variable that is not marked shows that the others are still passed
 * on.
 */
#include "platform/foundation/started_programs.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool has(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(StartedPrograms, KeptVariablesStayInThisProcessButNotInWhatItStarts) {
    ::setenv("KOVA_TEST_KEPT", "1", 1);
    ::setenv("KOVA_TEST_PASSED_ON", "2", 1);
    platform::keep_from_started_programs("KOVA_TEST_KEPT");
    // Kept twice is kept once.
    platform::keep_from_started_programs("KOVA_TEST_KEPT");

    EXPECT_STREQ(g_getenv("KOVA_TEST_KEPT"), "1");
    const auto spawned = platform::started_program_environment();
    // Looks for the name with its equals sign, so any value would be found but a longer name would
    // not match.
    EXPECT_FALSE(std::any_of(spawned.begin(), spawned.end(), [](const std::string& e) {
        return e.starts_with("KOVA_TEST_KEPT=");
    }));
    EXPECT_TRUE(has(spawned, "KOVA_TEST_PASSED_ON=2"));

    GAppLaunchContext* context = g_app_launch_context_new();
    platform::keep_from_launched_programs(context);
    gchar** launched = g_app_launch_context_get_environment(context);
    EXPECT_EQ(g_environ_getenv(launched, "KOVA_TEST_KEPT"), nullptr);
    EXPECT_STREQ(g_environ_getenv(launched, "KOVA_TEST_PASSED_ON"), "2");
    // The context returned a copy that the caller has to free.
    g_strfreev(launched);
    g_object_unref(context);
    // No context: nothing to do, and no crash.
    platform::keep_from_launched_programs(nullptr);
}

}  // namespace
