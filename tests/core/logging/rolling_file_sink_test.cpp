/*
 * Checks rolling_file_sink with a clock that the tests move by hand. The sink asks for the time
 * through a callback that returns the fixture's now, so a test assigns now and then writes a line,
 * which is when a roll to a new file shows. Covered are the file names, the roll after a day, the
 * limit of three files, going on with a young file after a restart, and the folder's permissions.
 */
#include "Core/logging/rolling_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fstream>

#include "Core/logging/log_formatter.h"
#include "platform/foundation/file_system.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// 2026-12-14 09:00:00 UTC.
const system_clock::time_point kStart = system_clock::from_time_t(1797238800);

struct sink_fixture {
    fs::path folder;
    system_clock::time_point now = kStart;
    std::shared_ptr<rolling_file_sink> sink;
    std::shared_ptr<spdlog::logger> logger;

    explicit sink_fixture(const char* name) : folder(kova_test::test_root() / "rolling" / name) {
        fs::remove_all(folder);
        reopen();
    }
    // Plays a restart on the same folder: a new sink and logger are made, while the time and the
    // files stay as they are.
    void reopen() {
        // The callback reads now through this at each call, so later assignments take effect. The
        // fixture must therefore stay at its address for as long as the sink lives.
        sink = std::make_shared<rolling_file_sink>(folder, [this] { return now; });
        // Gives the lines their "[0] " prefix, the number being 0 because no run is set up in
        // these tests.
        sink->set_formatter(std::make_unique<VKOLogFormatter>());
        logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_level(spdlog::level::trace);
        // Flushes after each line, so the tests can read the files straight after a write.
        logger->flush_on(spdlog::level::trace);
    }
    void write(const std::string& text) { logger->info(text); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& f : sink->log_files()) out.push_back(f.filename().string());
        return out;
    }
};

}  // namespace

TEST(RollingFileSink, FileNamesCarryTheirCreationTime) {
    // 1234 ms after 09:00:00 is 09:00:01 and 234 ms, hence "09-00-01-234" in the name. The
    // milliseconds survive the way back from name to time.
    auto t = kStart + 1234ms;
    fs::path name = rolling_file_sink::file_name_for(t);
    EXPECT_EQ(name, "kova-2026-12-14--09-00-01-234.log");
    EXPECT_EQ(rolling_file_sink::creation_time_of(name), t);
    // Near misses: a name without a time, a foreign file, a suffix after ".log" and a wrong
    // extension. None of them may yield a time.
    for (const char* other : {"kova.log", "notes.txt", "kova-2026-12-14--09-00-01-234.log.gz",
                              "kova-2026-12-14--09-00-01-234.txt"}) {
        EXPECT_FALSE(rolling_file_sink::creation_time_of(other)) << other;
    }
}

TEST(RollingFileSink, RollsOnceTheFileIsADayOld) {
    sink_fixture f("day");
    f.write("first");
    // One second short of a day (86400 s), so the line still goes into the first file.
    f.now = kStart + 86399s;
    f.write("same day");
    ASSERT_EQ(f.names().size(), 1u);
    EXPECT_EQ(f.names()[0], "kova-2026-12-14--09-00-00-000.log");

    // Exactly one day old is enough to roll. The new file is named after the time of this write,
    // not after the first file.
    f.now = kStart + 86400s;
    f.write("next day");
    ASSERT_EQ(f.names().size(), 2u);
    EXPECT_EQ(f.names()[1], "kova-2026-12-15--09-00-00-000.log");
    EXPECT_EQ(platform::read_file(f.sink->log_files()[0]), "[0] first\n[0] same day\n");
    EXPECT_EQ(platform::read_file(f.sink->log_files()[1]), "[0] next day\n");
}

TEST(RollingFileSink, KeepsTheThreeNewestFilesAndNothingElseIsRemoved) {
    sink_fixture f("keep");
    // Nothing has been written yet, and std::ofstream does not create missing folders.
    fs::create_directories(f.folder);
    std::ofstream(f.folder / "notes.txt") << "not ours";
    for (int day = 0; day < 5; ++day) {
        // Each step is a full day, so each of the five writes starts a new file. Those of 14 and
        // 15 December go, and the 16th to the 18th remain.
        f.now = kStart + day * 86400s + 5s;
        f.write("day " + std::to_string(day));
    }
    const std::vector<std::string> expected = {"kova-2026-12-16--09-00-05-000.log",
                                               "kova-2026-12-17--09-00-05-000.log",
                                               "kova-2026-12-18--09-00-05-000.log"};
    EXPECT_EQ(f.names(), expected);
    EXPECT_TRUE(fs::exists(f.folder / "notes.txt"));
    // Files are listed from oldest to newest, so index 2 holds the last day's line.
    EXPECT_EQ(platform::read_file(f.sink->log_files()[2]), "[0] day 4\n");
}

TEST(RollingFileSink, ANewRunContinuesAFileYoungerThanADay) {
    sink_fixture f("continue");
    f.write("run one");
    f.now = kStart + 3h;
    f.reopen();
    f.write("run two");
    ASSERT_EQ(f.names().size(), 1u);
    EXPECT_EQ(platform::read_file(f.sink->log_files()[0]), "[0] run one\n[0] run two\n");

    // The file's age counts from its creation, not from the last run.
    f.now = kStart + 86400s;
    // A day after the file was created but just 21 hours after the second run, so a roll here
    // shows which of the two times counts.
    f.reopen();
    f.write("run three");
    EXPECT_EQ(f.names().size(), 2u);
}

TEST(RollingFileSink, TheLogFolderIsPrivate) {
    sink_fixture f("private");
    f.write("x");
    // The mask leaves the nine read, write and execute bits, which must be exactly 0700: full
    // access for the owner, none for group and others.
    EXPECT_EQ(fs::status(f.folder).permissions() & fs::perms::all, fs::perms::owner_all);
}
