#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

fs::path fresh_file(const char* name) {
    fs::path folder = kova_test::test_root() / "defaults" / name;
    fs::remove_all(folder);
    return folder / "defaults.json";
}

}  // namespace

TEST(UserDefaults, MissingKeysReadAsZeroOrNothing) {
    platform::user_defaults d(fresh_file("missing"));
    EXPECT_EQ(d.integer("xlog_run"), 0);
    EXPECT_FALSE(d.string("last_email"));
    EXPECT_FALSE(fs::exists(d.file()));
}

TEST(UserDefaults, ValuesPersistForTheNextInstance) {
    fs::path file = fresh_file("persist");
    {
        platform::user_defaults d(file);
        d.set_integer("xlog_run", 41);
        d.set_integer("xlog_run", 42);
        d.set_string("last_email", "someone@example.com");
        d.set_string("gone", "soon");
        d.remove("gone");
        EXPECT_TRUE(d.synchronize());
    }
    platform::user_defaults again(file);
    EXPECT_EQ(again.integer("xlog_run"), 42);
    EXPECT_EQ(again.string("last_email"), "someone@example.com");
    EXPECT_FALSE(again.string("gone"));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserDefaults, RegisteredDefaultsAnswerOnlyUntilAValueIsStored) {
    fs::path file = fresh_file("registered");
    platform::user_defaults d(file);
    d.register_defaults({{"count", std::int64_t{5}}, {"frame", std::string("0 0 800 600")}});
    EXPECT_EQ(d.integer("count"), 5);
    EXPECT_EQ(d.string("frame"), "0 0 800 600");
    d.set_integer("count", 9);
    EXPECT_EQ(d.integer("count"), 9);
    d.remove("count");
    EXPECT_EQ(d.integer("count"), 5);
    // Registration is not stored.
    EXPECT_FALSE(platform::user_defaults(file).string("frame"));
}

TEST(UserDefaults, IntegersReadFromOtherStoredForms) {
    fs::path file = fresh_file("forms");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"n": "17", "word": "abc", "flag": true, "real": 3.9, "list": [1]})";
    platform::user_defaults d(file);
    EXPECT_EQ(d.integer("n"), 17);
    EXPECT_EQ(d.integer("word"), 0);
    EXPECT_EQ(d.integer("flag"), 1);
    EXPECT_EQ(d.integer("real"), 3);
    EXPECT_EQ(d.integer("list"), 0);
    EXPECT_FALSE(d.string("list"));
}

TEST(UserDefaults, ADamagedFileStartsEmptyAndIsReplacedByTheNextChange) {
    fs::path file = fresh_file("damaged");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\"xlog_run\": 3,";
    platform::user_defaults d(file);
    EXPECT_EQ(d.integer("xlog_run"), 0);
    d.set_integer("xlog_run", 1);
    EXPECT_EQ(platform::user_defaults(file).integer("xlog_run"), 1);
}

TEST(UserDefaults, AFailedWriteIsKeptAndRetriedBySynchronize) {
    fs::path file = fresh_file("blocked");
    // A file where the folder should be makes every write fail.
    fs::create_directories(file.parent_path().parent_path());
    std::ofstream(file.parent_path()) << "in the way";
    platform::user_defaults d(file);
    d.set_integer("xlog_run", 8);
    EXPECT_EQ(d.integer("xlog_run"), 8);
    EXPECT_FALSE(d.synchronize());

    fs::remove(file.parent_path());
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(platform::user_defaults(file).integer("xlog_run"), 8);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    fs::path file = fresh_file("threads");
    platform::user_defaults d(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 25; ++i) {
                d.set_integer("k" + std::to_string(t) + "_" + std::to_string(i), i);
                d.integer("k0_0");
            }
        });
    }
    for (auto& th : threads) th.join();
    platform::user_defaults again(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_EQ(again.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
        }
    }
}

TEST(UserDefaults, SharedTableLivesInTheConfigFolder) {
    EXPECT_EQ(platform::user_defaults::shared().file(),
              platform::xdg_config_home() / "KovaOSX7" / "defaults.json");
}
