// Starts the real program, each time with a HOME of its own and no XDG
// variables, so that every folder is derived from HOME as on a fresh account.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "tests/support/fresh_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The exit status of one run of kova with the given HOME.
int run_kova(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KOVA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> log_lines(const fs::path& home) {
    std::vector<std::string> lines;
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home / ".local/state/KovaOSX7/Logs")) {
        files.insert(entry.path());
    }
    for (const auto& file : files) {
        std::istringstream in(platform::read_file(file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

}  // namespace

TEST(KovaProgram, TwoStartsBuildTheTreeEmptyRebuiltFoldersAndNumberTheirLogLines) {
    const fs::path home = kova_test::fresh_folder("program/twice");
    const fs::path app = home / ".local/share/KovaOSX7";

    ASSERT_EQ(run_kova(home), 0);
    for (const char* folder :
         {"Database", "Files", "Preferences", "Icons", "Render/1/Icons", "Render/1/Assets",
          "RenderComposer/1/Assets", "RenderSignature/1/Assets", "Tmp"}) {
        EXPECT_TRUE(fs::is_directory(app / folder)) << folder;
    }
    EXPECT_TRUE(fs::is_directory(home / ".cache/KovaOSX7/AttachCache"));
    const auto first = log_lines(home);
    ASSERT_FALSE(first.empty());
    for (const auto& line : first) EXPECT_TRUE(line.starts_with("[1] ")) << line;

    const fs::path kept[] = {app / "Database/Kova.sqlite", app / "Preferences/preference.plist",
                             home / ".cache/KovaOSX7/AttachCache/file.pdf"};
    const fs::path dropped[] = {app / "Render/1/Assets/style.css", app / "RenderComposer/1/x",
                                app / "RenderSignature/1/Assets/y", app / "Tmp/scratch"};
    for (const auto& p : kept) touch(p);
    for (const auto& p : dropped) touch(p);

    ASSERT_EQ(run_kova(home), 0);
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : dropped) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(app / "Render/1/Assets"));

    const auto both = log_lines(home);
    ASSERT_GT(both.size(), first.size());
    for (size_t i = 0; i < both.size(); ++i) {
        EXPECT_TRUE(both[i].starts_with(i < first.size() ? "[1] " : "[2] ")) << both[i];
    }
    EXPECT_NE(platform::read_file(home / ".config/KovaOSX7/defaults.json").find("\"xlog_run\": 2"),
              std::string::npos);
}

TEST(KovaProgram, AFolderThatCannotBeMadeEndsTheStartWithAnErrorLine) {
    const fs::path home = kova_test::fresh_folder("program/blocked");
    fs::create_directories(home / ".local/share/KovaOSX7");
    touch(home / ".local/share/KovaOSX7/Files");

    EXPECT_NE(run_kova(home), 0);
    const auto lines = log_lines(home);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("[1] Failed VKOConfig: ")) << last;
    EXPECT_TRUE(last.ends_with(".")) << last;
    EXPECT_NE(last.find("Files"), std::string::npos) << last;
    EXPECT_FALSE(fs::exists(home / ".local/share/KovaOSX7/Render"));
}
