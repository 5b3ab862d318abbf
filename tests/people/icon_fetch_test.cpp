/*
 * Runs icon fetches against a prepared list of picture sources and checks which sources ran, what
 * the row of the address records and which PNG files were written. The address needs a row first,
 * or no source runs at all. Sources are tried in order until one gives a picture with enough
 * pixels; that picture is stretched to the icon square, saved in the folder of its source and
 * marked in the row. The row's fetched value is 1 while a fetch holds it and 2 once the search has
 * ended, with or without a picture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/people/icon_fixture.h"

namespace fs = std::filesystem;

namespace kova_test {
namespace {

using type = icon_module_type;

VKOImagePtr read_back(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function instead of a string.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::decode_image(bytes, 2.0);
}

TEST_F(IconTest, AnAddressWithoutARowRunsNoSource) {
    use_modules({{type::icon_contacts, picture(64, 64)}});
    auto op = fetch_op("nobody@x.com");
    run(op);
    EXPECT_FALSE(op->error());
    EXPECT_FALSE(op->result().has_value());
    EXPECT_TRUE(runs->empty());
    EXPECT_FALSE(row("nobody@x.com"));
}

TEST_F(IconTest, TheFirstPictureFitToKeepEndsTheSearch) {
    set_row("ann@x.com", 0);
    // Too small to keep: the next source still runs.
    use_modules({{type::icon_contacts, picture(16, 16)},
                 {type::icon_gmail, nullptr},
                 {type::icon_gravatar, picture(64, 64, 0xFFFF0000u)},
                 {type::icon_storage, picture(64, 64)}});
    auto op = fetch_op(" Ann@X.com ");
    run(op);
    EXPECT_EQ(*runs, (std::vector<std::string>{"Contact", "Gmail", "Gravatar"}));
    auto saved = op->typed_result();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->mail, "ann@x.com");
    EXPECT_TRUE(saved->saved);
    auto stored = row("ann@x.com");
    EXPECT_EQ(stored->fetched(), 2);
    EXPECT_EQ(stored->gravatar(), 1);
    // The small picture from the first source was dropped entirely, so it leaves neither a mark
    // here nor a file below.
    EXPECT_EQ(stored->contact() + stored->gmail() + stored->storage(), 0);
    EXPECT_TRUE(fs::exists(icons / "Gravatar" / "ann@x.com.png"));
    EXPECT_FALSE(fs::exists(icons / "Contact" / "ann@x.com.png"));
}

TEST_F(IconTest, PicturesAreStretchedToTheIconSquare) {
    set_row("ann@x.com", 2);
    // Left half red, right half blue, 100 by 50 pixels.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 50);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 50, 50);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 50, 0, 50, 50);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Only the drawing context was destroyed above; the surface itself is handed over to the
    // image.
    use_modules({{type::icon_contacts, VKOImage::adopt(s, 1.0)}});
    run(fetch_op("ann@x.com"));
    auto file = read_back(icons / "Contact" / "ann@x.com.png");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->point_size(), (platform::size{32, 32}));
    EXPECT_EQ(file->pixel_width(), 64);
    EXPECT_EQ(file->pixel(2, 32), 0xFFFF0000u) << "not cropped: both halves are there";
    EXPECT_EQ(file->pixel(61, 32), 0xFF0000FFu);
    // Rows 1 and 62 lie close to the top and bottom edges. Keeping the 2 to 1 shape would fill
    // only 32 of the 64 rows and leave both of these blank.
    EXPECT_EQ(file->pixel(10, 1), 0xFFFF0000u) << "stretched over the full height";
    EXPECT_EQ(file->pixel(10, 62), 0xFFFF0000u);
}

TEST_F(IconTest, PixelsNotPointsDecideWhetherAPictureIsKept) {
    set_row("ann@x.com", 0);
    // 32 by 32 points with 16 pixels a side.
    auto blurry = picture(16, 16, 0xFF00FF00u, 0.5);
    ASSERT_EQ(blurry->point_size(), (platform::size{32, 32}));
    use_modules({{type::icon_contacts, blurry}});
    auto op = fetch_op("ann@x.com");
    run(op);
    ASSERT_TRUE(op->typed_result());
    EXPECT_FALSE(op->typed_result()->saved);
    auto stored = row("ann@x.com");
    EXPECT_EQ(stored->fetched(), 2) << "the fetch ended: no source has a picture";
    EXPECT_EQ(stored->contact(), 0);
    EXPECT_FALSE(fs::exists(icons / "Contact" / "ann@x.com.png"));
}

TEST_F(IconTest, AFetchStoppedBeforeItsRecordLeavesTheRowTaken) {
    set_row("ann@x.com", 0);
    use_modules({{type::icon_contacts, picture(64, 64)}}, /*hang_first=*/true);
    auto op = fetch_op("ann@x.com");
    queue.add_operation(op);
    // Waits until the source has started, so the cancel arrives after the row was taken and before
    // anything is recorded.
    ASSERT_TRUE(run_until([&] { return runs->size() == 1; }));
    op->cancel();
    ASSERT_TRUE(run_until([&] { return op->is_finished(); }));
    EXPECT_FALSE(op->typed_result());
    // The row stays at 1: a cancelled fetch neither completes it nor gives it back.
    EXPECT_EQ(row("ann@x.com")->fetched(), 1);
    EXPECT_FALSE(fs::exists(icons / "Contact" / "ann@x.com.png"));
}

}  // namespace
}  // namespace kova_test
