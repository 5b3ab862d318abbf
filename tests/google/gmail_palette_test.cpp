/*
 * Checks the label colours and the menu built from them. The menu test reads single pixels of the
 * folder image before and after tinting, which shows both the colour applied and that the source
 * image is left alone. The lookup test covers finding a colour by its text and what happens when
 * the text matches nothing.
 */
#include "google/gmail_palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The pixel at (x, y) as premultiplied ARGB.
std::uint32_t pixel(const VKOMenuImage& image, int x, int y) {
    auto* surface = image.surface.get();
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
    auto* data = cairo_image_surface_get_data(surface);
    std::uint32_t value;
    // Rows are stride bytes apart and pixels 4 bytes: with a stride of 128, pixel (16, 20) starts
    // at byte 20 * 128 + 16 * 4 = 2624.
    std::memcpy(&value, data + y * cairo_image_surface_get_stride(surface) + x * 4, 4);
    return value;
}

TEST(LabelColors, TheMenuListsTheTenColoursWithTheFolderTintedInEach) {
    auto& palette = VKOGmailPalette::shared();
    // The context is passed as a std::string on purpose: any_cast needs the exact type, and a bare
    // literal would be stored as a char pointer.
    auto menu = palette.color_menu(std::string("label-7"), "set_color", 42);
    std::vector<std::string> titles;
    for (auto& item : menu) titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Black", "Gray", "Red", "Orange", "Yellow", "Green",
                                                "Lime Green", "Blue", "Purple", "Pink"}));
    auto folder = VKOGmailPalette::folder_full_image();
    ASSERT_EQ(folder.width(), 32);
    // One opaque pixel within the folder and one transparent pixel near the corner. The loop
    // relies on both, so they are asserted first.
    const std::uint32_t inside = pixel(folder, 16, 20), outside = pixel(folder, 1, 1);
    ASSERT_EQ(inside >> 24, 0xffu);
    ASSERT_EQ(outside, 0u);
    for (auto& item : menu) {
        SCOPED_TRACE(item.title);
        EXPECT_EQ(item.action, "set_color");
        EXPECT_EQ(item.key_equivalent, "");
        EXPECT_EQ(std::any_cast<std::string>(item.context), "label-7");
        EXPECT_EQ(std::any_cast<int>(item.target), 42);
        ASSERT_TRUE(item.image);
        EXPECT_FALSE(item.image->is_template);
        const auto& c = item.entry->color();
        // Rounds to the nearest step, so a channel that floating point leaves just under 251 does
        // not drop to 250.
        auto channel = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
        auto expected =
            0xff000000u | channel(c.red) << 16 | channel(c.green) << 8 | channel(c.blue);
        EXPECT_EQ(pixel(*item.image, 16, 20), expected);
        EXPECT_EQ(pixel(*item.image, 1, 1), 0u) << "transparent pixels stay transparent";
    }
    EXPECT_EQ(pixel(folder, 16, 20), inside) << "the image itself is untouched";

    auto empty = VKOMenuImage{
        std::shared_ptr<cairo_surface_t>(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0),
                                         cairo_surface_destroy),
        true};
    auto unchanged = palette.color_menu({}, "a", {}, empty);
    // A surface without pixels is handed back as the same object, not as a tinted copy.
    EXPECT_EQ(unchanged[0].image->surface, empty.surface);
    EXPECT_FALSE(palette.color_menu({}, "a", {}, std::nullopt)[0].image);
}

TEST(LabelColors, FolderColoursAreLookedUpByExactText) {
    auto& palette = VKOGmailPalette::shared();
    auto red = palette.entry("#fb4c2f");
    ASSERT_TRUE(red);
    EXPECT_EQ(red->name, "Red");
    // Comparing addresses shows that repeated calls return the same colour object.
    EXPECT_EQ(&red->color(), &red->color());
    // The same colour in capitals is not found, nor is an absent value.
    for (auto text : {std::optional<std::string>("#FB4C2F"), std::optional<std::string>()}) {
        EXPECT_FALSE(palette.entry(text));
    }
    EXPECT_EQ(palette.my_gmail_label_colors_map().size(), 10u);
    // Text that is not a valid hex colour gives light gray instead of an error.
    EXPECT_EQ(VKOGmailLabelColor("Odd", "#zzzzzz").color(), VKOGmailLabelColor::light_gray);
}

}  // namespace
