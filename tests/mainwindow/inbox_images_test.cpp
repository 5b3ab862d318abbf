/*
 * Checks how the image manager finds the picture of the day, its author and its file. Names come
 * from an index file whose entries start with a three-digit day; a picture of that name in the
 * manager's own folder is preferred, and otherwise one is drawn from the delivered folder. Each
 * fixture test works in a fresh folder and writes just the files it needs before it calls the
 * manager. The last test leaves the manager's default paths in place and loads the pictures named
 * in the index there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include "mainwindow/inbox/inbox_image_manager.h"
#include "tests/support/fresh_folder.h"

namespace {

const char* kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' "
    "height='4'/></svg>";

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// manager reads it. The parent folder must already exist.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

class InboxImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = kova_test::fresh_folder("inbox_images_" + std::to_string(++count_));
        manager_.delivered_folder = root_ / "InboxKovaImages";
        std::filesystem::create_directories(manager_.delivered_folder);
        manager_.app_path = root_ / "app";
    }

    std::filesystem::path root_;
    VKOInboxKovaImageManager manager_;
    // Static because the test framework builds a new fixture object for each test: a plain member
    // would start at 0 each time and give the tests one shared folder name.
    static inline int count_ = 0;
};

TEST_F(InboxImagesTest, TodaysNameIsTheFirstEntryWithTheDayInThreeDigits) {
    // Blank lines, one of them with spaces and a tab, are dropped and the space around a name is
    // trimmed, which leaves four entries.
    write(manager_.delivered_folder / "index.txt",
          "  \t\n 032-Dunes@Mara.PNG \n032-second@b.png\n\n366-never@c.png\n000-leap@d.png\t\n");
    manager_.load_image_index();
    EXPECT_EQ(manager_.image_cache_index.size(), 4u);
    // The day is taken modulo 366 and padded to three digits: 32 looks for 032, and 366 becomes 0
    // and looks for 000, so the entry starting with 366 is not the one found.
    const std::pair<int, std::optional<std::string>> cases[] = {
        {32, "032-Dunes@Mara.PNG"},  // first match wins, returned as written
        {366, "000-leap@d.png"},     // the last day of a leap year is 000
        {7, std::nullopt},
    };
    for (auto& [day, name] : cases) EXPECT_EQ(manager_.todays_image_name(day), name) << day;
}

TEST_F(InboxImagesTest, AMissingIndexLeavesNoNameForToday) {
    manager_.load_image_index();
    EXPECT_TRUE(manager_.image_cache_index.empty());
    EXPECT_EQ(manager_.todays_image_name(32), std::nullopt);
}

TEST_F(InboxImagesTest, AuthorIsTheTextAfterTheLastAtWithoutExtension) {
    // With several @ signs the last one counts, and without one the whole name before the
    // extension is the author.
    const std::pair<const char*, const char*> cases[] = {
        {"032-dunes@mara.png", "mara"},
        {"a@b@kova.svg", "kova"},
        {"no-author.jpg", "no-author"},
    };
    for (auto& [name, author] : cases) EXPECT_EQ(VKOInboxKovaImageManager::author_of(name), author);
}

TEST_F(InboxImagesTest, TodaysPictureFromTheOwnFolderCarriesImageAuthorAndPath) {
    write(manager_.delivered_folder / "index.txt", "");
    manager_.create_image_cache_path();
    ASSERT_TRUE(manager_.image_cache_path);
    const auto own = std::filesystem::path(*manager_.image_cache_path) / "today@ana.svg";
    write(own, kSvg);
    const auto record = manager_.load_image(own);
    EXPECT_TRUE(record.image);
    // The record carries the author with a leading @, while author_of returns the bare name.
    EXPECT_EQ(record.author, "@ana");
    EXPECT_EQ(record.path, own);
    EXPECT_EQ(manager_.current_image_name, "today@ana.svg");
}

TEST_F(InboxImagesTest, TheRandomPickDrawsOnlyImagesNeverTheIndex) {
    write(manager_.delivered_folder / "index.txt", "one@x.svg\n");
    write(manager_.delivered_folder / "one@x.svg", kSvg);
    write(manager_.delivered_folder / "notes.txt", "not a picture");
    manager_.load_image_index();
    // The folder holds three files. A pick among all of them would hit the picture twenty times
    // running only about once in 3.5 billion tries, so the repetition makes a wrong candidate
    // show.
    for (int i = 0; i < 20; ++i) {
        auto record = manager_.random_bundle_image();
        ASSERT_TRUE(record.path);
        EXPECT_EQ(record.path->filename(), "one@x.svg");
        EXPECT_TRUE(record.image);
    }
}

TEST_F(InboxImagesTest, TheCurrentFileIsTodaysOwnPictureElseADeliveredOneUndecoded) {
    char day[8];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_yday counts from 0, so 1 February is 31 and gives 032. The last day of a leap year is
    // 365, and 366 % 366 gives 000.
    std::snprintf(day, sizeof day, "%03d", (local.tm_yday + 1) % 366);
    const std::string today = std::string(day) + "-today@ana.svg";
    write(manager_.delivered_folder / "index.txt", today + "\n");
    // Not a picture a decoder reads: the choice must not need one.
    write(manager_.delivered_folder / "one@x.svg", "not decoded");
    manager_.load_image_index();
    manager_.create_image_cache_path();
    ASSERT_TRUE(manager_.image_cache_path);
    const auto own = std::filesystem::path(*manager_.image_cache_path) / today;
    // Today's name is in the index but no such file exists yet, so the choice falls to the only
    // picture in the delivered folder.
    EXPECT_EQ(manager_.current_image_file(), manager_.delivered_folder / "one@x.svg");
    EXPECT_EQ(manager_.current_author, "x");
    write(own, kSvg);
    EXPECT_EQ(manager_.current_image_file(), own);
    EXPECT_EQ(manager_.current_image_name, today);
    EXPECT_EQ(manager_.current_image_path().path, own);
}

TEST_F(InboxImagesTest, AnEmptyOrMissingFolderGivesTheEmptyRecord) {
    // SetUp created the delivered folder but put nothing in it. The second half points at a folder
    // that does not exist, which must give an empty record too and not throw.
    auto empty = manager_.random_bundle_image();
    EXPECT_FALSE(empty.image || empty.path || empty.author);
    manager_.delivered_folder = root_ / "missing";
    EXPECT_FALSE(manager_.random_bundle_image().path);
}

TEST(InboxImagesShipped, EveryIndexedPictureExistsAndLoads) {
    VKOInboxKovaImageManager manager;
    manager.load_image_index();
    // With an empty index the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(manager.image_cache_index.empty());
    for (const auto& name : manager.image_cache_index)
        EXPECT_TRUE(manager.load_image(manager.delivered_folder / name).image) << name;
}

}  // namespace
