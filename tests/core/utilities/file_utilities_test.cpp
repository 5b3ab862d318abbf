/*
 * Tests the size lookup, the search for a free file name, and three ways of turning arbitrary text
 * into a name: one usable as a single path component, one fit to be shown, and one that keeps
 * different texts apart. Tests that need real files share a fixture that hands them an emptied
 * folder; the pure text functions are mostly checked against tables of input and expected output.
 * Some of the longest names are also written to disk, so the byte limits are tried on the file
 * system itself and not only compared with constants.
 */
#include "Core/utilities/file_utilities.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Core/utilities/file_name.h"
#include "platform/foundation/file_system.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// folder_ is rebuilt before each test, so a test can rely on every name in it being free until it
// takes one.
class FileUtilities : public testing::Test {
  protected:
    // The folder is named after the running test, which keeps tests of this fixture apart. Nothing
    // is removed at the end, so leftovers of an earlier run have to go first: an old a.txt would
    // turn an expected "a.txt" into "a_1.txt".
    void SetUp() override {
        folder_ = kova_test::test_root() / "tmp" /
                  testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the next line looks at it. A failed open is not reported; tests that depend on the
    // file check that it exists.
    void make(const fs::path& p, std::string_view content = "") {
        std::ofstream(p, std::ios::binary) << content;
    }
    fs::path folder_;
};

}  // namespace

TEST_F(FileUtilities, FileSize) {
    make(folder_ / "five", "12345");
    make(folder_ / "empty");
    // The leading :: matters: with an fs::path argument, lookup would also find
    // std::filesystem::file_size, which reports a missing file as an error where this one answers
    // 0.
    EXPECT_EQ(::file_size(folder_ / "five"), 5);
    EXPECT_EQ(::file_size(folder_ / "empty"), 0);
    // A missing file and a folder both give 0, the same as an empty file, so a caller cannot tell
    // them apart by the size.
    EXPECT_EQ(::file_size(folder_ / "missing"), 0);
    EXPECT_EQ(::file_size(folder_), 0);
    // The kernel reports 0 for this file although it has content.
    EXPECT_GT(::file_size("/proc/self/status"), 0);
}

TEST_F(FileUtilities, UniqueFilePathCountsUpPastTakenNames) {
    EXPECT_EQ(unique_file_path(folder_, "a.txt"), folder_ / "a.txt");
    make(folder_ / "a.txt");
    make(folder_ / "a_1.txt");
    // With a.txt and a_1.txt both present the count goes on to 2.
    EXPECT_EQ(unique_file_path(folder_, "a.txt"), folder_ / "a_2.txt");

    make(folder_ / "README");
    EXPECT_EQ(unique_file_path(folder_, "README"), folder_ / "README_1");
    make(folder_ / "archive.tar.gz");
    // Only the last extension counts as one: the number goes before ".gz", not before ".tar.gz".
    EXPECT_EQ(unique_file_path(folder_, "archive.tar.gz"), folder_ / "archive.tar_1.gz");
    // A folder takes a name just as a file does.
    fs::create_directory(folder_ / "dir");
    EXPECT_EQ(unique_file_path(folder_, "dir"), folder_ / "dir_1");
}

TEST_F(FileUtilities, UniqueFilePathTreatsADanglingLinkAsTaken) {
    // The link's target is not there, so a check that follows links would call x.pdf free, and a
    // write to it would then create the target outside the folder.
    fs::create_symlink(kova_test::test_root() / "outside-target", folder_ / "x.pdf");
    EXPECT_EQ(unique_file_path(folder_, "x.pdf"), folder_ / "x_1.pdf");
}

TEST_F(FileUtilities, UniqueFilePathEndsWhenTheFolderCannotBeSearched) {
    // A folder path that is a link to itself: no entry below it can be
    // examined (ELOOP), which must not read as "taken" for ever.
    fs::create_symlink(folder_ / "loop", folder_ / "loop");
    // An entry that cannot be examined counts as free, so the plain name comes back and the error
    // is left to whoever opens it.
    EXPECT_EQ(unique_file_path(folder_ / "loop", "a.txt"), folder_ / "loop" / "a.txt");
}

TEST_F(FileUtilities, UniqueFilePathStaysInsideItsFolder) {
    // Separators, dot names, an absolute path, an empty name and control characters. The explicit
    // length 3 keeps the bytes after the NUL in the view.
    for (std::string_view name :
         {std::string_view("../../etc/passwd"), std::string_view("/etc/passwd"),
          std::string_view(".."), std::string_view("."), std::string_view(""),
          std::string_view("a/../../b"), std::string_view("..\\..\\win.ini"),
          std::string_view("a\0b", 3), std::string_view("\n\t")}) {
        const fs::path p = unique_file_path(folder_, name).value();
        // Appending an absolute path with operator/ would replace the folder altogether, and a
        // separator left in the name would shift the parent; either shows up here.
        EXPECT_EQ(p.parent_path(), folder_) << name;
        EXPECT_NE(p.filename(), "..");
        EXPECT_NE(p.filename(), ".");
    }
}

TEST_F(FileUtilities, UniqueFilePathKeepsLongNamesWithinTheLimit) {
    // 304 bytes, more than the 255 that common Linux file systems allow for one name.
    const std::string long_name = std::string(300, 'n') + ".pdf";
    const fs::path first = unique_file_path(folder_, long_name).value();
    ASSERT_LE(first.filename().string().size(), max_path_component_bytes);
    make(first, "x");
    // Shows that the file system takes the cut name; without the file the second call would find
    // the first name still free.
    ASSERT_TRUE(fs::exists(first));
    const fs::path second = unique_file_path(folder_, long_name).value();
    // The number needs room too, so the stem has to be cut further to fit "_1" and the extension
    // within the limit.
    EXPECT_NE(second, first);
    EXPECT_LE(second.filename().string().size(), max_path_component_bytes);
    EXPECT_EQ(second.extension(), ".pdf");
    make(second, "y");
    EXPECT_TRUE(fs::exists(second));
}

// A cut name ends between user-perceived characters, with or without the
// room kept for a writer's suffix, on a first name and a numbered one.
TEST_F(FileUtilities, UniqueFilePathCutsLongNamesBetweenCharacters) {
    // Each unit is one character to a reader but several code points or bytes: 3, 5, 8, 18 and 8
    // bytes long. Cutting at a UTF-8 boundary alone would still split the last four.
    const std::string units[] = {
        "\xE6\x97\xA5",                      // a CJK character
        "e\xCC\x81\xCC\xA3",                 // a letter under two combining marks
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",  // a thumb with its skin tone
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // a family
        "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",                                          // a flag
    };
    for (const std::string& unit : units) {
        // The stem is a whole number of units, for example 134 times 3 bytes making 402, so a
        // length tells whether a cut fell inside one.
        std::string stem;
        while (stem.size() < 400) stem += unit;
        // The smaller limit leaves room for a suffix that a writer adds later, the larger one is
        // for the finished name.
        for (const std::size_t limit : {max_safe_name_bytes, max_path_component_bytes}) {
            SCOPED_TRACE(unit + " within " + std::to_string(limit));
            const fs::path first = unique_file_path(folder_, stem + ".pdf", limit).value();
            make(first);
            const fs::path second = unique_file_path(folder_, stem + ".pdf", limit).value();
            for (const auto& [p, suffix] : {std::pair{first, std::string(".pdf")},
                                            std::pair{second, std::string("_1.pdf")}}) {
                const std::string name = p.filename().string();
                ASSERT_LE(name.size(), limit);
                ASSERT_TRUE(name.ends_with(suffix)) << name;
                const std::string kept = name.substr(0, name.size() - suffix.size());
                // The kept part is a prefix of repeated units, so any remainder means that the cut
                // fell inside a unit.
                EXPECT_EQ(kept.size() % unit.size(), 0u) << "a character was split";
                // One more unit must not have fitted. If the limit were 255, 3-byte units before
                // ".pdf" would keep 249 bytes: 249 + 4 fits, 249 + 4 + 3 = 256 does not.
                EXPECT_GT(kept.size() + suffix.size() + unit.size(), limit) << "cut too short";
                EXPECT_TRUE(stem.starts_with(kept));
            }
            // The second name was never created, so this empties the folder and the next round
            // starts with its first name free.
            fs::remove(first);
        }
    }
}

// The system reads a path only up to a NUL byte: a folder holding one
// names no free entry, however many numbers are tried.
TEST_F(FileUtilities, UniqueFilePathEndsForAFolderNoFileCanBeNamedIn) {
    // The system reads any candidate below "x\0y" as this folder, which exists, so each number
    // looks taken and only giving up ends the search.
    fs::create_directory(folder_ / "x");
    make(folder_ / "x" / "a.txt");
    EXPECT_EQ(unique_file_path(folder_ / std::string("x\0y", 3), "a.txt"), std::nullopt);
}

TEST(SafePathComponent, Table) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Dot names are judged after the separators are gone: "/.." becomes ".." and falls back to
    // "untitled", while "./.." becomes "...", an ordinary name.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "....etcpasswd"},
        {"/", "untitled"},
        {"", "untitled"},
        {".", "untitled"},
        {"..", "untitled"},
        {"./..", "..."},
        {"/..", "untitled"},
        {"C:\\Users\\me\\cv.doc", "C:Usersmecv.doc"},
        {std::string("a\0b\x01\x7f"
                     "c",
                     6),
         "abc"},
        {"line\nbreak\r.txt", "linebreak.txt"},
        {"caf\xc3\xa9 menu.pdf", "caf\xc3\xa9 menu.pdf"},
        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_path_component(c.name), c.expected) << c.name;
    EXPECT_EQ(safe_path_component("..", "attachment"), "attachment");
    // The fallback goes through the same rules: "../" shrinks to "..", which is no name either, so
    // the built-in one is used.
    EXPECT_EQ(safe_path_component("..", "../"), "untitled");
}

TEST(SafePathComponent, CapsLengthAtACharacterBoundaryKeepingTheExtension) {
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";  // 400 bytes
    const std::string cut = safe_path_component(accented + ".docx");
    EXPECT_LE(cut.size(), max_path_component_bytes);
    EXPECT_EQ(cut.substr(cut.size() - 5), ".docx");
    const std::string stem = cut.substr(0, cut.size() - 5);
    // ".docx" is taken off first; what remains is made of two-byte characters only, so an odd
    // length means half of one.
    EXPECT_EQ(stem.size() % 2, 0u) << "a two-byte character was split";

    const std::string no_ext = safe_path_component(std::string(400, 'z'));
    // Without an extension the cut lands exactly on max_safe_name_bytes, not on the larger limit
    // for a finished component.
    EXPECT_EQ(no_ext, std::string(max_safe_name_bytes, 'z'));
}

TEST_F(FileUtilities, EverySuffixKovaAddsFitsAfterTheLongestSafeName) {
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xE6\x97\xA5";  // 300 bytes
    // 304 bytes before the cut, so the name comes out as long as whole characters allow and leaves
    // the least room for suffixes.
    const fs::path file = folder_ / safe_path_component(cjk + ".pdf");
    EXPECT_EQ(file.extension(), ".pdf");
    EXPECT_EQ((file.filename().string().size() - 4) % 3, 0u) << "a character was split";
    // The atomic write's temporary name, a copy's ".part", a free name's "_N".
    platform::write_file_atomically(file, "one");
    // Reading back shows that the longest name could be written, temporary name included.
    EXPECT_EQ(platform::read_file(file), "one");
    fs::path partial = file;
    partial += ".part";
    platform::write_file_atomically(partial, "two");
    // The file exists by now, so this has to be a numbered name, which is then written in the same
    // way.
    const fs::path second = unique_file_path(folder_, file.filename().string()).value();
    EXPECT_NE(second, file);
    platform::write_file_atomically(second, "three");
    EXPECT_EQ(platform::read_file(second), "three");
}

TEST(CleanDisplayName, Table) {
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be one character. The first such case hides a right-to-left override that makes
    // "fdp.exe" read as "exe.pdf". Unlike safe_path_component, which joins the pieces of a path,
    // this keeps the last piece, and it gives an empty text for "." and "..".
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"invoice\xE2\x80\xAE"
         "fdp.exe",
         "invoicefdp.exe"},
        {"a\x01"
         "b\x1B\x07"
         "c\x7F.txt",
         "abc.txt"},
        {"x\xC2\x85y\xC2\x9B.txt", "xy.txt"},
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xD8\x9C.doc",
         "a.doc"},
        {"line\r\nbreak.txt", "linebreak.txt"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\me\\cv.doc", "cv.doc"},
        {"..", ""},
        {".", ""},
        {"  spaced  .txt ", "spaced  .txt"},
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [name, clean] : cases) EXPECT_EQ(clean_display_name(name), clean) << name;
    // A file name never keeps what a shown name may not hold.
    EXPECT_EQ(safe_path_component("invoice\xE2\x80\xAE"
                                  "fdp.exe"),
              "invoicefdp.exe");
    EXPECT_EQ(safe_path_component("x\xC2\x85.txt"), "x.txt");
}

TEST(EncodedFileName, KeepsPlainAddressesAndEscapesEverythingElse) {
    // Capitals are escaped so that names stay apart where the file system ignores case. Only a
    // leading dot is escaped, which is enough to rule out hidden files, "." and "..". The percent
    // sign becomes %25, so an escape in the result cannot be mistaken for one in the text, and a
    // lone "%" for the empty text is no complete escape.
    const std::pair<std::string, std::string> cases[] = {
        {"ann@example.com", "ann@example.com"},
        {"a+b_c-d.e@x.org", "a+b_c-d.e@x.org"},
        {"Ann@Example.com", "%41nn@%45xample.com"},
        {"../../x", "%2E.%2F..%2Fx"},
        {".hidden", "%2Ehidden"},
        {"a b/c\\d%", "a%20b%2Fc%5Cd%25"},
        {"é", "%C3%A9"},
        {"", "%"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(encoded_file_name(text), name) << text;
}

TEST(EncodedFileName, NoTwoTextsShareANameAndLongOnesAreHashed) {
    // Texts a dropping or folding encoding would merge.
    const std::string texts[] = {"a/b", "ab", "a%2Fb", "A", "a", ".", "%2E", "", "%"};
    std::set<std::string> names;
    for (const auto& text : texts) names.insert(encoded_file_name(text));
    // The set drops duplicates, so a full count means that no two texts met in one name.
    EXPECT_EQ(names.size(), std::size(texts));

    const std::string long_a(300, 'a');
    std::string long_b = long_a;
    // The texts differ in their last character only, so a name made from a cut prefix would be the
    // same for both.
    long_b.back() = 'b';
    const auto a = encoded_file_name(long_a);
    // The marker and 64 characters. "%h" cannot begin an escaped name, as h is no hex digit.
    EXPECT_EQ(a.size(), 2u + 64u);
    EXPECT_EQ(a.rfind("%h", 0), 0u);
    EXPECT_NE(a, encoded_file_name(long_b));
    // The limit applies to the encoded length: 200 bytes are still kept as they are.
    EXPECT_EQ(encoded_file_name(std::string(200, 'a')), std::string(200, 'a'));
    // 67 escaped bytes make 201: hashed.
    EXPECT_EQ(encoded_file_name(std::string(67, 'A')).rfind("%h", 0), 0u);
    for (const auto& name : {a, encoded_file_name("../..")})
        EXPECT_EQ(fs::path(name).filename().string(), name);
}

// A grey name ends in a plain ".bw". A text that itself ends so has that dot escaped, which leaves
// the plain ending to grey variants.
TEST(EncodedFileName, GreyVariantsShareNoNameWithAnyPicture) {
    EXPECT_EQ(encoded_file_name("ann@x.com", false), "ann@x.com");
    EXPECT_EQ(encoded_file_name("ann@x.com", true), "ann@x.com.bw");
    EXPECT_EQ(encoded_file_name("ann@x.com.bw", false), "ann@x.com%2Ebw");
    EXPECT_EQ(encoded_file_name("ann@x.com.bw", true), "ann@x.com%2Ebw.bw");
    const std::string texts[] = {"ann@x.com",
                                 "ann@x.com.bw",
                                 "ann@x.com.bw.bw",
                                 "ann@x.com%2Ebw",
                                 ".bw",
                                 "",
                                 std::string(300, 'a') + ".bw"};
    std::set<std::string> names;
    for (const auto& text : texts)
        for (bool grey : {false, true}) names.insert(encoded_file_name(text, grey));
    // Seven texts in two variants have to give 14 different names, the hashed long one included.
    EXPECT_EQ(names.size(), 2 * std::size(texts));
}
