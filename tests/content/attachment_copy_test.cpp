// Copies of attachment files under their own names: where they land and what
// they are called, for long names, long folders and wide characters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "content/attachment_utility.h"
#include "tests/support/fresh_folder.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;

// Checks what create_attachment_path makes of a source file, a wanted name and a folder, using a
// table of names and the names expected back. The test builds a short and a very long folder
// beside one source file, then asks for the same copy twice for each row. The first call shows how
// the name is cleaned and cut, the second how room is made for "_1" when the name is taken. Both
// copies are removed before the next row, so rows do not affect one another.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts direct entries and does not descend, so copies made inside a subfolder leave the count of
// its parent unchanged.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Three-byte CJK character, and user-perceived characters built of several
// code points: a letter with two combining marks, a thumb with its skin
// tone, a family joined by zero-width joiners.
const std::string kCjk = "\xE6\x97\xA5";
// 5 bytes: one for the letter and two for each mark.
const std::string kMarked = "e\xCC\x81\xCC\xA3";
const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
// 18 bytes: three emoji of 4 bytes and two joiners of 3.
const std::string kFamily =
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

TEST(AttachmentCopyTest, EveryCopyLandsInItsFolderWithItsNameCutOnlyAsTheFileSystemNeeds) {
    const fs::path root = fresh_folder("attachment_copy");
    const fs::path short_folder = root / "Downloads";
    // 1,000 characters of folder, each component within the name limit.
    const fs::path long_folder =
        root / repeat("f", 240) / repeat("g", 240) / repeat("h", 240) / repeat("i", 240);
    fs::create_directories(short_folder);
    fs::create_directories(long_folder);
    const fs::path source = root / "source.bin";
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // first copy.
    std::ofstream(source, std::ios::binary) << "sheet bytes";

    struct row {
        const char* what;
        std::string name;
        const fs::path* folder;
        std::string first, second;  // the copies' names
    };
    const std::string name162 = repeat("q", 157) + ".xlsx";
    // The expected lengths follow from 255 bytes for a whole name, cut between user-perceived
    // characters. With kCjk, 83 * 3 + 5 = 254 fits and 84 would give 257; "_1" takes 2 more bytes,
    // so 82 remain. With kFamily, 13 * 18 + 4 = 238 and 14 would give 256, so the whole 14th emoji
    // goes.
    const row rows[] = {
        {"short name", "budget.xlsx", &short_folder, "budget.xlsx", "budget_1.xlsx"},
        {"short name, long folder", "budget.xlsx", &long_folder, "budget.xlsx", "budget_1.xlsx"},
        {"162 characters, long folder", name162, &long_folder, name162,
         repeat("q", 157) + "_1.xlsx"},
        {"240 characters: the sheet rule keeps 230", repeat("a", 240) + ".XLSX", &short_folder,
         repeat("a", 230) + ".xlsx", repeat("a", 230) + "_1.xlsx"},
        {"240 characters in a long folder", repeat("b", 240) + ".xls", &long_folder,
         repeat("b", 230) + ".xls", repeat("b", 230) + "_1.xls"},
        {"a long name of another kind is cut only to the limit", repeat("c", 260) + ".docx",
         &short_folder, repeat("c", 250) + ".docx", repeat("c", 248) + "_1.docx"},
        {"wide characters", repeat(kCjk, 240) + ".xlsx", &short_folder, repeat(kCjk, 83) + ".xlsx",
         repeat(kCjk, 82) + "_1.xlsx"},
        {"combining marks", repeat(kMarked, 60) + ".pdf", &long_folder,
         repeat(kMarked, 50) + ".pdf", repeat(kMarked, 49) + "_1.pdf"},
        {"emoji with a skin tone", repeat(kThumb, 40) + ".png", &short_folder,
         repeat(kThumb, 31) + ".png", repeat(kThumb, 31) + "_1.png"},
        {"emoji joined into one", repeat(kFamily, 20) + ".txt", &long_folder,
         repeat(kFamily, 13) + ".txt", repeat(kFamily, 13) + "_1.txt"},
        {"a calendar arrives as .ics", "meeting.vcs", &short_folder, "meeting.ics",
         "meeting_1.ics"},
        {"a name holding a path stays in the folder", "../../escape.xlsx", &long_folder,
         "....escape.xlsx", "....escape_1.xlsx"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t before = entries_in(root);
        const auto first = create_attachment_path(source, r.name, *r.folder);
        // The first copy still exists here, which is what forces the "_1" name.
        const auto second = create_attachment_path(source, r.name, *r.folder);
        // Stops the test on failure, because both results are dereferenced below.
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->parent_path(), *r.folder);
        EXPECT_EQ(second->parent_path(), *r.folder);
        EXPECT_EQ(first->filename().string(), r.first);
        EXPECT_EQ(second->filename().string(), r.second);
        EXPECT_EQ(read(*first), "sheet bytes");
        EXPECT_EQ(read(*second), "sheet bytes");
        EXPECT_EQ(entries_in(root), before) << "nothing is made beside the folders";
        fs::remove(*first);
        fs::remove(*second);
    }
}

}  // namespace
}  // namespace kova_test
