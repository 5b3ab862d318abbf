/*
 * Checks how a file or folder chosen by the user becomes an attachment in the composer's folder.
 * Each test builds its own tree on disk, calls prepare_attach and then inspects both the returned
 * attachment and what was really written, opening archives with libzip. The cases cover free
 * names, long names, inline ids, zipped folders, symbolic links, a stop flag and failures. The
 * composer folder keeps its content between calls within a test, so the order of calls decides
 * which names are still free.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>

#include "composer/attachments/attachment_files.h"
#include "platform/foundation/file_system.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/shared_log.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;
using VKOComposerAttachmentFiles::prepare_attach;

// Creates the parent folders as needed and replaces an existing file. The stream is a temporary
// that closes at the end of the statement, so the text is on disk before the caller goes on.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Dereferences without a check, so the attachment must carry a file URL.
fs::path path_of(const VKOComposerAttachment& a) {
    return *platform::path_of_file_url(a.local_url);
}

// Entry names of an archive.
std::set<std::string> entries(const fs::path& archive) {
    // An archive that cannot be opened fails the test here and gives an empty set, so a missing
    // archive does not pass for an empty one.
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    EXPECT_NE(z, nullptr) << archive;
    std::set<std::string> names;
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, i, 0));
    // Closes the archive without writing anything back.
    zip_discard(z);
    return names;
}

// Matches anywhere in a line, not only at its start.
bool logged(const std::string& start) {
    auto lines = shared_log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(start) != std::string::npos; });
}

class AttachmentFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setup_shared_log();
        // The counter is static because a new fixture object is made for each test; it gives each
        // one in this process a folder name of its own.
        root = fresh_folder("attach_" + std::to_string(++n));
        composer = root / "RenderComposer" / "Z1";
        fs::create_directories(composer);
        // Only a path so far: put() creates the folder when a test first writes to it.
        user = root / "user";
    }
    static inline int n = 0;
    fs::path root, composer, user;
};

TEST_F(AttachmentFilesTest, SameFileTwiceGetsTheNextFreeName) {
    put(user / "report.pdf", "pdf bytes");
    auto first = prepare_attach(user / "report.pdf", false, composer);
    auto second = prepare_attach(user / "report.pdf", false, composer);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name, "report.pdf");
    EXPECT_EQ(second->name, "report_1.pdf");
    EXPECT_EQ(path_of(*second).parent_path(), composer);
    EXPECT_EQ(read(path_of(*second)), "pdf bytes");
    // "pdf bytes" is nine bytes long.
    EXPECT_EQ(second->size, 9);
    EXPECT_EQ(read(user / "report.pdf"), "pdf bytes") << "the user's file is left alone";
    EXPECT_TRUE(first->content_id.empty());
    EXPECT_FALSE(first->is_internal || first->added_from_start || first->is_signature);
    EXPECT_TRUE(first->original_attachment_zguid.empty());
}

// No rule for received attachments renames the user's file, however long
// the composer's folder: what the strip shows and the message sends is the
// name the user gave it.
TEST_F(AttachmentFilesTest, TheUsersOwnFileKeepsItsName) {
    // Each folder name stays under the usual limit of 255 bytes, but together they make a path of
    // more than 480 bytes before the file name is added.
    const fs::path deep = root / std::string(240, 'r') / std::string(240, 's') / "Z2";
    fs::create_directories(deep);
    // Eighty characters of three bytes each make 240 bytes, 245 with ".xlsx". The name is thus
    // short in characters but close to the limit in bytes, as is the one of 250 letters plus
    // ".xls", 254 bytes.
    std::string cjk;
    for (int i = 0; i < 80; ++i) cjk += "\xE6\x97\xA5";
    for (const std::string& name :
         {std::string("meeting.vcs"), std::string(157, 'q') + ".xlsx",
          std::string(250, 'w') + ".xls", cjk + ".xlsx", std::string("Invoice.VCS")}) {
        for (const fs::path& folder : {composer, deep}) {
            put(user / name, "mine");
            auto a = prepare_attach(user / name, false, folder);
            ASSERT_TRUE(a) << name;
            EXPECT_EQ(a->name, name);
            EXPECT_EQ(path_of(*a), folder / name);
            EXPECT_EQ(read(path_of(*a)), "mine");
        }
    }
}

TEST_F(AttachmentFilesTest, InlineAttachmentsGetAnUpperCaseUuid) {
    put(user / "pic.png", "png");
    std::set<std::string> ids;
    // The same picture each time, so the ids can differ only because each call makes a new one.
    for (int i = 0; i < 3; ++i) {
        auto a = prepare_attach(user / "pic.png", true, composer);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->is_internal);
        EXPECT_TRUE(std::regex_match(a->content_id,
                                     std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                "[0-9A-F]{12}")))
            << a->content_id;
        ids.insert(a->content_id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(AttachmentFilesTest, FoldersTravelAsZipArchives) {
    put(user / "Photos" / "a.jpg", "a");
    put(user / "Photos" / "sub" / "b.jpg", "b");
    put(user / "Trip.2024" / "day1.txt", "d");
    fs::create_directories(user / "Empty");
    struct row {
        const char* folder;
        const char* archive;
    };
    // The order of the rows matters: the second "Photos" gets the suffix because the first archive
    // is already there. "Trip.2024" shows that the part after the last dot gives way to ".zip".
    for (const row& r : {row{"Photos", "Photos.zip"}, row{"Photos", "Photos_1.zip"},
                         row{"Trip.2024", "Trip.zip"}, row{"Empty", "Empty.zip"}}) {
        auto a = prepare_attach(user / r.folder, false, composer);
        ASSERT_TRUE(a) << r.folder;
        EXPECT_EQ(a->name, r.archive);
        EXPECT_EQ(path_of(*a).parent_path(), composer);
    }
    // Names are relative to the chosen folder, whose own name does not appear, and a subfolder has
    // an entry ending in a slash.
    EXPECT_EQ(entries(composer / "Photos.zip"),
              (std::set<std::string>{"a.jpg", "sub/", "sub/b.jpg"}));
    EXPECT_EQ(entries(composer / "Trip.zip"), std::set<std::string>{"day1.txt"});
    EXPECT_TRUE(entries(composer / "Empty.zip").empty());
}

TEST_F(AttachmentFilesTest, LinksInsideAFolderAreNeverFollowed) {
    put(root / "secret" / "key.txt", "secret");
    put(user / "Share" / "note.txt", "note");
    // Both links point at things that exist, so their absence from the archive comes from skipping
    // links and not from a broken target.
    fs::create_symlink(root / "secret" / "key.txt", user / "Share" / "key.txt");
    fs::create_directory_symlink(root / "secret", user / "Share" / "more");
    auto a = prepare_attach(user / "Share", false, composer);
    ASSERT_TRUE(a);
    EXPECT_EQ(entries(path_of(*a)), std::set<std::string>{"note.txt"});
}

TEST_F(AttachmentFilesTest, CopiesNeverWriteThroughALinkInTheComposerFolder) {
    put(user / "report.pdf", "mine");
    // The target does not exist. A check that follows links would take "report.pdf" for free, and
    // the copy would then create the file outside the composer folder. The name must count as
    // taken, which gives "report_1.pdf".
    fs::create_symlink(root / "elsewhere.pdf", composer / "report.pdf");
    auto a = prepare_attach(user / "report.pdf", false, composer);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "report_1.pdf");
    EXPECT_FALSE(fs::exists(root / "elsewhere.pdf"));
    fs::create_symlink(root / "elsewhere.zip", composer / "Box.zip");
    put(user / "Box" / "in.txt", "in");
    auto zipped = prepare_attach(user / "Box", false, composer);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->name, "Box_1.zip");
    EXPECT_FALSE(fs::exists(root / "elsewhere.zip"));
}

// An archive that is called off stops and leaves nothing in the composer
// folder; a plain file's copy is not affected.
TEST_F(AttachmentFilesTest, AStoppedArchiveLeavesNothing) {
    put(user / "Photos" / "a.jpg", "a");
    put(user / "Photos" / "sub" / "b.jpg", "b");
    put(user / "note.txt", "n");
    // Set before the call, so the archive is called off from the start; the plain file further
    // down is copied with the flag still set.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(prepare_attach(user / "Photos", false, composer, &stop));
    EXPECT_TRUE(fs::is_empty(composer));
    EXPECT_FALSE(logged("check_zip_folder fail")) << "a stop is no failure";
    EXPECT_TRUE(prepare_attach(user / "note.txt", false, composer, &stop));
    stop = false;
    auto zipped = prepare_attach(user / "Photos", false, composer, &stop);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(entries(path_of(*zipped)), (std::set<std::string>{"a.jpg", "sub/", "sub/b.jpg"}));
}

TEST_F(AttachmentFilesTest, FailuresAddNothing) {
    EXPECT_FALSE(prepare_attach(user / "gone.pdf", false, composer));
    EXPECT_TRUE(logged("prepare_attach copy attachment "));
    EXPECT_TRUE(fs::is_empty(composer));
    put(user / "here.pdf", "x");
    EXPECT_FALSE(prepare_attach(user / "here.pdf", false, std::nullopt));
    EXPECT_TRUE(logged("prepare_attach missing composer_folder"));
    // A composer folder that does not exist is a failure too, and it must not be created on the
    // way.
    EXPECT_FALSE(prepare_attach(user / "here.pdf", false, root / "no-such-folder"));
    EXPECT_FALSE(fs::exists(root / "no-such-folder"));
}

}  // namespace
}  // namespace kova_test
