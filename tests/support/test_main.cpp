// Every test process runs with its own HOME and XDG folders, a fixed time
// zone and a fixed locale, and removes them when it ends. It makes GIO's
// process-wide defaults before any test starts a thread, as the program does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system/gio_defaults.h"
#include "tests/support/test_env.h"

namespace {
std::filesystem::path g_root;
}

namespace kova_test {
const std::filesystem::path& test_root() {
    return g_root;
}
}  // namespace kova_test

int main(int argc, char** argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 2;
    g_root = tmpl;
    auto make = [](const char* var, const char* sub) {
        auto p = g_root / sub;
        std::filesystem::create_directories(p);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        setenv(var, p.c_str(), 1);
    };
    make("HOME", "home");
    make("XDG_DATA_HOME", "home/.local/share");
    make("XDG_CONFIG_HOME", "home/.config");
    make("XDG_CACHE_HOME", "home/.cache");
    make("XDG_STATE_HOME", "home/.local/state");
    make("XDG_RUNTIME_DIR", "run");
    make("TMPDIR", "tmp");
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // Settings kept in memory: no test reads or changes the desktop's, and
    // the settings daemon's client opens no connection to the session bus.
    // Tests end their private session buses, and a connection GIO made to
    // one ends the process when the bus goes (it raises SIGTERM).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    platform::make_gio_defaults();

    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return rc;
}
