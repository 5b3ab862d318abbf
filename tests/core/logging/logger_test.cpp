/*
 * Runs VKOLogger against real files in a test folder and a string stream in place of the system
 * log. setup() raises the stored run number, opens the log file and picks the levels for the
 * environment; from then on log() writes "[run] text" to the file and, in dev and pub, the bare
 * text to the system log. The tests flush before they read the files, except where the point is
 * that an error line needs no flush.
 */
#include "Core/logging/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// One logger with its own defaults file, log folder and system-log capture.
struct logger_fixture {
    fs::path root;
    platform::user_defaults defaults;
    std::ostringstream system_log_text;
    // Keeps a reference to the stream above, which must therefore be declared first and outlive
    // it. The argument true flushes the stream after each line.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> system_log =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(system_log_text, true);
    // Declared last so that it is destroyed first, while the defaults and the sink that setup()
    // handed to it still exist.
    VKOLogger logger;

    explicit logger_fixture(const std::string& name, bool fresh = true)
        : root(prepare(name, fresh)), defaults(root / "defaults.json") {}

    // Static because it runs in the initialiser list, before any member exists. With fresh set to
    // false the folder keeps its defaults file and logs, which is how a test plays a second start.
    static fs::path prepare(const std::string& name, bool fresh) {
        fs::path root = kova_test::test_root() / "logger" / name;
        if (fresh) fs::remove_all(root);
        return root;
    }
    void setup(VKOEnvironment environment) {
        VKOLogger::options opts;
        // Passed as a pointer to the fixture's own member, so the logger and the fixture share one
        // set of defaults.
        opts.defaults = &defaults;
        opts.log_folder = root / "Logs";
        opts.system_log = system_log;
        logger.setup(environment, opts);
    }
    // Needs setup() first, as fileLogger() is null until then. The flush brings waiting lines to
    // disk before the files are read and joined in listed order.
    std::string file_text() {
        logger.flush();
        std::string text;
        for (const auto& file : logger.fileLogger()->log_files()) text += platform::read_file(file);
        return text;
    }
    void log_all_levels() {
        logger.log(VKOLogger::level::verbose, "v_tag verbose");
        logger.log(VKOLogger::level::info, "i_tag info");
        logger.log(VKOLogger::level::warn, "w_tag warn");
        logger.log(VKOLogger::level::error, "e_tag error");
    }
};

}  // namespace

TEST(Logger, RunCounterStartsAtOneAndGrowsWithEachStart) {
    {
        // The inner scope ends this logger before the second one opens the same folder and
        // defaults file, as with two runs of a program.
        logger_fixture first("counter");
        EXPECT_EQ(first.logger.log_run(), 0);
        first.setup(VKOEnvironment::pub);
        EXPECT_EQ(first.logger.log_run(), 1);
        first.logger.log(VKOLogger::level::info, "launch first");
        EXPECT_EQ(first.file_text(), "[1] launch first\n");
    }
    // A second start reads the counter the first one stored in the file.
    logger_fixture second("counter", false);
    second.setup(VKOEnvironment::pub);
    EXPECT_EQ(second.logger.log_run(), 2);
    // Reads the file through a new defaults object, so this proves that the number was stored and
    // not merely held in memory.
    EXPECT_EQ(platform::user_defaults(second.root / "defaults.json").integer("xlog_run"), 2);
    second.logger.log(VKOLogger::level::info, "launch second");
    // The second run goes on in the first run's file; the number in brackets tells their lines
    // apart.
    EXPECT_EQ(second.file_text(), "[1] launch first\n[2] launch second\n");
}

TEST(Logger, EveryLineCarriesTheRunNumber) {
    logger_fixture f("run7");
    // setup() adds one to the stored value, so 6 here gives "[7]" in the file.
    f.defaults.set_integer("xlog_run", 6);
    f.setup(VKOEnvironment::dev);
    f.logger.log(VKOLogger::level::info, "op_error - 1 VKOSomething details");
    // An empty message still makes a line, the prefix with its trailing space.
    f.logger.log(VKOLogger::level::warn, "");
    EXPECT_EQ(f.file_text(), "[7] op_error - 1 VKOSomething details\n[7] \n");
}

TEST(Logger, LevelsAndSystemLogFollowTheEnvironment) {
    struct Case {
        VKOEnvironment environment;
        const char* file;
        const char* system_log;
    };
    // The file column has the run prefix and the system log column does not. In prd the verbose
    // and info lines are dropped from the file, and the system log gets nothing, not even errors.
    const Case cases[] = {
        {VKOEnvironment::dev,
         "[1] v_tag verbose\n[1] i_tag info\n[1] w_tag warn\n[1] e_tag error\n",
         "v_tag verbose\ni_tag info\nw_tag warn\ne_tag error\n"},
        {VKOEnvironment::pub,
         "[1] v_tag verbose\n[1] i_tag info\n[1] w_tag warn\n[1] e_tag error\n",
         "v_tag verbose\ni_tag info\nw_tag warn\ne_tag error\n"},
        {VKOEnvironment::prd, "[1] w_tag warn\n[1] e_tag error\n", ""},
    };
    for (const auto& c : cases) {
        // Each environment gets an emptied folder of its own, so the run number is 1 in all three
        // cases.
        logger_fixture f(std::string(raw_value(c.environment)));
        f.setup(c.environment);
        f.log_all_levels();
        // file_text() flushes the logger, so this comparison has to stay ahead of the one that
        // reads the captured system log.
        EXPECT_EQ(f.file_text(), c.file) << raw_value(c.environment);
        EXPECT_EQ(f.system_log_text.str(), c.system_log) << raw_value(c.environment);
    }
}

TEST(Logger, LinesBeforeSetupAreDropped) {
    logger_fixture f("early");
    f.logger.log(VKOLogger::level::error, "too early");
    EXPECT_FALSE(f.logger.fileLogger());
    f.setup(VKOEnvironment::pub);
    f.logger.log(VKOLogger::level::info, "in time");
    EXPECT_EQ(f.file_text(), "[1] in time\n");
}

TEST(Logger, AnErrorIsWrittenBeforeTheCallReturnsAndAfterEarlierLines) {
    logger_fixture f("sync");
    f.setup(VKOEnvironment::pub);
    // Fifty verbose lines, 0 to 49, put work ahead of the error. The pub environment is needed
    // here, since prd would drop them.
    for (int i = 0; i < 50; ++i)
        f.logger.log(VKOLogger::level::verbose, "line " + std::to_string(i));
    f.logger.log(VKOLogger::level::error, "failure");
    // No flush: the error call itself waited for the file.
    std::string text;
    // Reads the files directly, because file_text() would flush and so hide an error call that
    // returned too early.
    for (const auto& file : f.logger.fileLogger()->log_files()) text += platform::read_file(file);
    // Matching both lines in one string shows that nothing came between them and that the order
    // held.
    EXPECT_NE(text.find("[1] line 49\n[1] failure\n"), std::string::npos);
}

TEST(Logger, LogsFromManyThreadsAreAllWritten) {
    logger_fixture f("threads");
    f.setup(VKOEnvironment::pub);
    std::vector<std::thread> threads;
    // Four threads with 100 lines each make the 400 line breaks counted below. Every tenth line is
    // an error, 10 per thread, so calls that wait for the file mix with calls that need not.
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The fixture can be captured by reference since all threads are joined before it goes
        // away.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 100; ++i) {
                f.logger.log(i % 10 ? VKOLogger::level::info : VKOLogger::level::error,
                             "t" + std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string text = f.file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
    EXPECT_NE(text.find("[1] t3 99\n"), std::string::npos);
}

TEST(Logger, FatalAbortText) {
    // The path is cut down to its file name, context.cpp, and the message goes on an indented
    // second line.
    EXPECT_EQ(VKOLogger::fatal_abort_text("store is gone", "/src/platform/entity/context.cpp", 42,
                                          "save"),
              "\u2757 [EntityStore: Fatal Error] context.cpp:42 save\n"
              "  \u21AA\uFE0E store is gone\n");
}

TEST(LoggerDeathTest, FatalAbortLogsAndEndsTheProcess) {
    // This style runs the test binary afresh for the child process instead of continuing from a
    // fork, which matters once a process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path folder = kova_test::test_root() / "logger" / "fatal" / "Logs";
    // The block runs in the child process, so its files and logger do not affect this one. The
    // system log is sent to std::cerr because the pattern is matched against the child's error
    // output: first the logged abort text, then the closing line with the full path.
    EXPECT_DEATH(
        {
            fs::remove_all(folder.parent_path());
            platform::user_defaults defaults(folder.parent_path() / "defaults.json");
            VKOLogger logger;
            VKOLogger::options opts;
            opts.defaults = &defaults;
            opts.log_folder = folder;
            opts.system_log = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr);
            logger.setup(VKOEnvironment::pub, opts);
            logger.fatal_abort("store is gone", "/src/context.cpp", 42, "save");
        },
        "Fatal Error\\] context\\.cpp:42 save.*store is gone.*"
        "Fatal error: file /src/context\\.cpp, line 42");
}
