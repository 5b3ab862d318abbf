/*
 * Builds letter icons for people and checks where each answer comes from. A mail address and a
 * name become a key, and the key selects both the background colour and the file name. A request
 * is then answered from memory, from the file, or by drawing and writing the file, in that order.
 * The tests remove one source at a time to expose the next, and work in a fresh folder so that
 * written files can be counted.
 */
#include "people/person_module_icon.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Core/utilities/color_utilities.h"
#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "tests/support/fresh_folder.h"

namespace fs = std::filesystem;

namespace {

// Folders are walked but not counted, so the empty Person folder adds nothing to the total.
std::size_t files_below(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++n;
    return n;
}

std::uint32_t opaque_rgb(const platform::color& c) {
    // Rounds to the nearest step: 0.38 * 255 is 96.9 and becomes 97, where truncation would give
    // 96.
    auto byte = [](double v) { return std::uint32_t(std::lround(v * 255.0)); };
    return 0xFF000000u | byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue);
}

// Channel by channel within one step of rounding.
void expect_near_argb(std::uint32_t got, std::uint32_t want) {
    // Compared per channel because one step of red in the packed value is a difference of 0x10000,
    // which no single tolerance could cover.
    for (int shift : {24, 16, 8, 0})
        EXPECT_NEAR(int((got >> shift) & 0xFF), int((want >> shift) & 0xFF), 1)
            << std::hex << got << " vs " << want;
}

// The module gets a subfolder of root rather than root itself, which leaves room to notice files
// written beside it.
class PersonModuleIcon : public ::testing::Test {
  protected:
    void SetUp() override {
        root = kova_test::fresh_folder("person_module");
        folder = root / "Person";
        fs::create_directories(folder);
        module.set_path(folder.string());
    }
    fs::path root, folder;
    VKOPersonModuleIcon module;
};

}  // namespace

TEST_F(PersonModuleIcon, KeysAndColourRows) {
    struct row {
        std::string mail, name;
        bool bw;
        std::optional<std::string> key;
        std::optional<int> color_row;
    };
    // A non-empty name wins over the mail, even when it yields no key, as "..." shows. Surrounding
    // quote marks are stripped but a leading space is kept, and the letter after _p_ is lower
    // case: Émile gives é. The _bw suffix is part of the key, so the same name moves from colour
    // row 55 to row 19.
    const row rows[] = {
        {"x@y.z", "abc", false, "abc_p_a", 55},
        {"x@y.z", "abc", true, "abc_p_a_bw", 19},
        {"x@y.z", "...", false, std::nullopt, std::nullopt},
        {"zoe@y.z", "", false, "zoe@y.z_p_z", std::nullopt},
        {"x@y.z", " bob", false, " bob_p_ ", std::nullopt},
        {"x@y.z", "«Émile»", false, "Émile_p_é", std::nullopt},
        {"x@y.z", "", false, "x@y.z_p_x", std::nullopt},
        {"", "", false, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + "|" + r.mail);
        auto key = VKOPersonModuleIcon::person_key(r.mail, r.name, r.bw);
        EXPECT_EQ(key, r.key);
        if (r.color_row) {
            EXPECT_EQ(module.person_color(*key), module.person_colors()[*r.color_row]);
        }
        if (!r.key) {
            EXPECT_FALSE(module.person_image(r.mail, r.name, r.bw));
        }
    }
    ASSERT_EQ(module.person_colors().size(), 58u);
    EXPECT_EQ(module.person_colors()[55], color_from_hsb(0.97, 0.65, 0.38, 1.0));
    // Dropping the repeated colour would shift every later index, and with it the colour that
    // existing keys select.
    EXPECT_EQ(module.person_colors()[2], module.person_colors()[6]) << "repeats are kept";
    EXPECT_FALSE(module.person_color(""));
}

TEST_F(PersonModuleIcon, DrawsALetterOnTheKeysColourAndTurnsGreyForBw) {
    auto made = module.person_image("x@y.z", "abc", false);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->image->point_size(), (platform::size{40, 40}));
    EXPECT_EQ(made->image->pixel_width(), 80);
    // Pixel (1, 1) lies in the corner, clear of the letter, so it shows the plain background.
    expect_near_argb(made->image->pixel(1, 1), opaque_rgb(module.person_colors()[55]));
    bool white = false;
    // Where the strokes fall depends on the font, so the middle of the 80x80 picture is searched
    // for one fully white pixel; blended edge pixels do not count.
    for (int y = 20; y < 70 && !white; ++y)
        for (int x = 20; x < 60 && !white; ++x) white = made->image->pixel(x, y) == 0xFFFFFFFFu;
    EXPECT_TRUE(white) << "the letter is drawn in white";

    auto grey = module.person_image("x@y.z", "abc", true);
    ASSERT_TRUE(grey);
    const std::uint32_t corner = grey->image->pixel(1, 1);
    EXPECT_EQ((corner >> 16) & 0xFF, corner & 0xFF);
    EXPECT_EQ((corner >> 8) & 0xFF, corner & 0xFF);
    // Separate paths keep the grey and the coloured picture from overwriting each other.
    EXPECT_NE(grey->path, made->path);
}

TEST_F(PersonModuleIcon, AnswersFromTheCacheThenTheFileThenDraws) {
    // A file already on disk wins over drawing, whatever it shows.
    const auto key = *VKOPersonModuleIcon::person_key("a@b.c", "dora", false);
    const auto file = *module.person_file_path(key);
    // Solid green differs from what would be drawn for this key, so one pixel tells which source
    // answered.
    auto green = platform::image::filled({40, 40}, 2.0, 0xFF00FF00u);
    auto png = platform::encode_png(*green);
    ASSERT_TRUE(png);
    platform::write_file_atomically(file,
                                    {reinterpret_cast<const char*>(png->data()), png->size()});

    auto first = module.person_image("a@b.c", "dora", false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, file);
    EXPECT_EQ(first->image->pixel(5, 5), 0xFF00FF00u);

    // With the file gone, only memory can still return the same image pointer.
    fs::remove(file);
    auto cached = module.person_image("a@b.c", "dora", false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->image, first->image) << "the second answer does not touch the disk";

    // Now neither memory nor disk has the picture, which leaves drawing.
    module.image_cache.clear();
    auto drawn = module.person_image("a@b.c", "dora", false);
    ASSERT_TRUE(drawn);
    EXPECT_NE(drawn->image->pixel(5, 5), 0xFF00FF00u);
    EXPECT_TRUE(fs::exists(file)) << "a drawn picture is written for the next run";

    // With no path set, even a name that has a key gets no picture.
    VKOPersonModuleIcon without_folder;
    EXPECT_FALSE(without_folder.person_image("a@b.c", "dora", false));
}

// Used raw, the first name would climb out of the folder, and the second exceeds the 255 bytes
// that common Linux file systems allow for a file name.
TEST_F(PersonModuleIcon, HostileNamesWriteOneFileInsideTheFolder) {
    for (const std::string& name : {std::string("../../x"), std::string(300, 'n')}) {
        SCOPED_TRACE(name.substr(0, 10));
        // Each name starts with an empty folder and an empty cache, so the counts below belong to
        // it alone.
        fs::remove_all(folder);
        fs::create_directories(folder);
        module.image_cache.clear();
        auto made = module.person_image("x@y.z", name, false);
        ASSERT_TRUE(made);
        EXPECT_EQ(fs::path(made->path).parent_path(), folder);
        EXPECT_EQ(files_below(folder), 1u);
        EXPECT_EQ(files_below(root), 1u) << "nothing lands outside the folder";
    }
}
