/*
 * Checks the folder and file helpers by their effect on a real file system. Apart from the test of
 * environment variables, each test takes a fresh folder, builds a small tree in it, calls the
 * helper and then looks at what is on disk: contents, modes, links and leftovers. Refusals are
 * expected as filesystem_error.
 */
#include "platform/foundation/file_system.h"

#include "platform/foundation/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fresh_folder.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself rather than on its target. A failure does not end the test,
    // and the zeroed st then gives mode 0.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
    // result compares directly with 0600 or 0700.
    return st.st_mode & 07777;
}

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

}  // namespace

TEST(FileSystem, XdgFoldersIgnoreRelativeOrEmptyVariables) {
    // Copied because the setenv calls below may invalidate what getenv returned. The test needs
    // HOME set and XDG_DATA_HOME set to an absolute path before it starts.
    const std::string saved = std::getenv("XDG_DATA_HOME");
    const fs::path home = std::getenv("HOME");
    EXPECT_EQ(platform::xdg_data_home(), fs::path(saved));
    for (const char* value : {"", "relative/share"}) {
        setenv("XDG_DATA_HOME", value, 1);
        EXPECT_EQ(platform::xdg_data_home(), home / ".local/share") << value;
    }
    // The environment belongs to the whole process, so later tests would otherwise see the
    // relative value.
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(FileSystem, EnsureDirectoryMakesParentsAndAcceptsAnExistingFolder) {
    fs::path root = kova_test::fresh_folder("fs/ensure");
    platform::ensure_directory(root / "a/b/c");
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    // This file shows that a second call keeps the folder with its contents instead of making it
    // anew.
    touch(root / "a/b/c/keep");
    platform::ensure_directory(root / "a/b/c");
    EXPECT_TRUE(fs::exists(root / "a/b/c/keep"));

    touch(root / "file");
    EXPECT_THROW(platform::ensure_directory(root / "file"), fs::filesystem_error);
    EXPECT_THROW(platform::ensure_directory(root / "file/below"), fs::filesystem_error);
}

TEST(FileSystem, RemoveRecursivelyDeletesLinksButNotWhatTheyPointTo) {
    fs::path root = kova_test::fresh_folder("fs/remove");
    fs::create_directories(root / "outside");
    touch(root / "outside/precious");
    fs::create_directories(root / "tree/sub");
    touch(root / "tree/sub/file");
    // Following this link during the removal would delete outside/precious.
    fs::create_directory_symlink(root / "outside", root / "tree/link");

    platform::remove_recursively(root / "tree");
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_TRUE(fs::exists(root / "outside/precious"));
    EXPECT_NO_THROW(platform::remove_recursively(root / "missing"));
}

TEST(FileSystem, AtomicWriteReplacesContentsPrivatelyAndLeavesNoTemporaryFile) {
    // Files made again on demand are written the same way, only not synced.
    const struct {
        // Also names the writer's folder, fs/atomic or fs/scratch, so neither sees the other's
        // files.
        const char* name;
        void (*write)(const fs::path&, std::string_view);
    } writers[] = {
        {"atomic",
         [](const fs::path& f, std::string_view c) { platform::write_file_atomically(f, c); }},
        {"scratch", platform::write_scratch_file},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        fs::path root = kova_test::fresh_folder(std::string("fs/") + writer.name);
        fs::path file = root / "data.json";
        writer.write(file, "first");
        writer.write(file, "second, longer");
        EXPECT_EQ(platform::read_file(file), "second, longer");
        EXPECT_EQ(mode_of(file), 0600u);
        // One entry means data.json alone, with no temporary file beside it. This has to be
        // counted before the files for the link check are added.
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
        // A link planted at the name is replaced, never written through.
        touch(root / "elsewhere");
        fs::create_symlink(root / "elsewhere", root / "link");
        writer.write(root / "link", "new");
        EXPECT_EQ(platform::read_file(root / "elsewhere"), "x");
        EXPECT_FALSE(fs::is_symlink(root / "link"));

        // The writers do not make a missing parent folder; they throw.
        EXPECT_THROW(writer.write(root / "missing/data.json", "x"), fs::filesystem_error);
    }
    fs::path root = kova_test::fresh_folder("fs/read");
    EXPECT_THROW(platform::read_file(root / "missing.json"), fs::filesystem_error);
}

TEST(FileSystem, PrivateDirectoryIsCreatedOrNarrowedTo0700) {
    fs::path root = kova_test::fresh_folder("fs/private");
    platform::ensure_private_directory(root / "new/private");
    EXPECT_EQ(mode_of(root / "new/private"), 0700u);

    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms::all);
    touch(root / "open/kept");
    platform::ensure_private_directory(root / "open");
    EXPECT_EQ(mode_of(root / "open"), 0700u);
    EXPECT_TRUE(fs::exists(root / "open/kept"));
}

TEST(FileSystem, PrivateDirectoryRefusesLinksFilesAndOtherOwners) {
    fs::path root = kova_test::fresh_folder("fs/refuse");
    fs::create_directories(root / "target");
    // Set explicitly because the umask narrows what create_directories makes, and the check below
    // expects exactly 0777.
    fs::permissions(root / "target", fs::perms::all);
    fs::create_directory_symlink(root / "target", root / "link");
    EXPECT_THROW(platform::ensure_private_directory(root / "link"), fs::filesystem_error);
    // The link's target is left as it was.
    EXPECT_EQ(mode_of(root / "target"), 0777u);

    touch(root / "file");
    EXPECT_THROW(platform::ensure_private_directory(root / "file"), fs::filesystem_error);

    fs::create_directories(root / "foreign");
    // Giving a folder to another owner usually takes root. This part stands last, so a skip comes
    // after the checks on links and files have run.
    if (::chown((root / "foreign").c_str(), 4242, 4242) != 0) {
        GTEST_SKIP() << "needs the right to give a folder away";
    }
    EXPECT_THROW(platform::ensure_private_directory(root / "foreign"), fs::filesystem_error);
}
