// The demo's keyring: the demo signs in with the loopback fake's tokens, which
// must be kept without a prompt the session may be unable to show.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/keyring_session.h"

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status = -1;
    std::string out;
};

// scripts/demo-keyring running a shell command on this process's session bus.
run_result demo_keyring(const std::string& command) {
    const std::string script = KOVA_SOURCE_DIR "/scripts/demo-keyring";
    std::vector<char*> argv{const_cast<char*>(script.c_str()), const_cast<char*>("sh"),
                            const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    gchar* out = nullptr;
    gint status = -1;
    GError* error = nullptr;
    run_result result;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                      nullptr, &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return result;
    }
    result.out = out ? out : "";
    g_free(out);
    result.status = g_spawn_check_wait_status(status, nullptr) ? 0 : status;
    return result;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The command stores a secret without a prompt and reads it back; it runs on
// the session's own bus only when that bus's keyring is unlocked, else on a
// private one whose keyring and folder are gone once it ends, and one line
// says so.
TEST(DemoKeyring, TheCommandFindsAnUnlockedKeyringAndAPrivateOneIsRemovedAfterIt) {
    enum class session_keyring { none, locked, unlocked };
    struct keyring_case {
        const char* name;
        session_keyring keyring;
    };
    const std::string said = "No unlocked keyring on this session";
    const std::string probe =
        "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; "
        "printf kept | secret-tool store --label 'Kova demo test' kova-demo-test probe && "
        "echo \"read=$(secret-tool lookup kova-demo-test probe)\"";
    const fs::path temporary = fs::temp_directory_path();
    for (const auto& [name, keyring] :
         {keyring_case{"no keyring", session_keyring::none},
          keyring_case{"a locked keyring", session_keyring::locked},
          keyring_case{"an unlocked keyring", session_keyring::unlocked}}) {
        SCOPED_TRACE(name);
        kova_test::keyring_session bus(keyring != session_keyring::none);
        if (keyring == session_keyring::locked) bus.lock_default_collection();
        const auto before = entries(temporary);

        const auto run = demo_keyring(probe);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("read=kept\n"), std::string::npos) << run.out;
        const bool own_bus = run.out.find("bus=" + bus.address() + "\n") != std::string::npos;
        const auto first = run.out.find(said);
        const std::size_t lines_said =
            first == std::string::npos ? 0
                                       : 1 + (run.out.find(said, first + 1) != std::string::npos);
        if (keyring == session_keyring::unlocked) {
            EXPECT_TRUE(own_bus) << run.out;
            EXPECT_EQ(lines_said, 0u) << run.out;
            EXPECT_EQ(bus.items({{"kova-demo-test", "probe"}}).size(), 1u);
        } else {
            EXPECT_FALSE(own_bus) << run.out;
            EXPECT_EQ(lines_said, 1u) << run.out;
            if (keyring == session_keyring::locked) {
                EXPECT_TRUE(bus.items({{"kova-demo-test", "probe"}}).empty());
            }
        }
        EXPECT_EQ(entries(temporary), before) << "the private keyring's folder is left";
    }
}

}  // namespace
