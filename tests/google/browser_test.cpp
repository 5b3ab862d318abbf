/*
 * Checks how the BROWSER setting becomes a started program. The first test looks only at the
 * splitting of a command into arguments. The other two write small shell scripts, name them in
 * BROWSER and let open_in_browser() start them. As the script runs on its own, it reports through
 * a file that the test polls for up to five seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/started_programs.h"
#include "platform/google/browser.h"
#include "platform/google/oauth_request.h"
#include "tests/support/test_env.h"

using platform::browser_command;

// The URL takes the place of %s, or is added as the last argument when there is none. It must stay
// one argument although it contains &, ; and $( ), which a shell would act on. An empty, blank or
// badly quoted command gives an empty list.
TEST(Browser, CommandLinesAreSplitWithoutAShell) {
    const std::string url = "https://a.test/auth?x=1&y=$(touch pwned);z";
    using args = std::vector<std::string>;
    EXPECT_EQ(browser_command("firefox", url), (args{"firefox", url}));
    EXPECT_EQ(browser_command("firefox --new-tab %s", url), (args{"firefox", "--new-tab", url}));
    EXPECT_EQ(browser_command("'my browser' --url=%s", url), (args{"my browser", "--url=" + url}));
    EXPECT_TRUE(browser_command("", url).empty());
    EXPECT_TRUE(browser_command("  ", url).empty());
    EXPECT_TRUE(browser_command("unterminated 'quote", url).empty());
}

TEST(Browser, OpensWithTheFirstStartableBrowserEntry) {
    auto out = kova_test::test_root() / "opened";
    auto script = kova_test::test_root() / "browser.sh";
    {
        // The inner scope closes the file before the script is started: this flushes the text, and
        // Linux refuses to execute a file still open for writing.
        std::ofstream file(script);
        // Written aside and renamed, so that the test never reads half a line.
        file << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".part' && mv '"
             << out.string() << ".part' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string url = "https://a.test/auth?state=x&y=$(touch pwned)";
    // Entries are separated by colons. The first cannot start, so the second has to be tried.
    setenv("BROWSER", ("/nonexistent/browser:" + script.string()).c_str(), 1);
    platform::open_in_browser(url);
    std::string seen;
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::getline(in, seen);
    }
    EXPECT_EQ(seen, url);
    // The file would appear in the working directory if a shell had expanded the $(touch pwned) in
    // the URL.
    EXPECT_FALSE(std::filesystem::exists("pwned"));

    setenv("BROWSER", "/nonexistent/one:/nonexistent/two", 1);
    // When no entry can start, the caller gets an exception with its own code, not silence.
    try {
        platform::open_in_browser(url);
        ADD_FAILURE() << "no browser could start";
    } catch (const platform::oauth_error& e) {
        EXPECT_EQ(e.code(), platform::oauth_error_code::browser_open_error);
    }
}

TEST(Browser, StartsWithoutTheVariablesKovaKeepsForItself) {
    auto out = kova_test::test_root() / "browser-environment";
    auto script = kova_test::test_root() / "environment.sh";
    {
        std::ofstream file(script);
        // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so one
        // that was merely emptied would show up as a difference.
        file << "#!/bin/sh\nprintf '%s|%s' \"${KOVA_TEST_OWN-unset}\" "
                "\"${KOVA_TEST_SHARED-unset}\" > '"
             << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string()
             << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("KOVA_TEST_OWN", "mine", 1);
    setenv("KOVA_TEST_SHARED", "ours", 1);
    platform::keep_from_started_programs("KOVA_TEST_OWN");
    setenv("BROWSER", script.c_str(), 1);
    platform::open_in_browser("https://a.test/");
    std::string seen;
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::getline(in, seen);
    }
    // Only the registered variable is withheld; the other still reaches the browser.
    EXPECT_EQ(seen, "unset|ours");
}
