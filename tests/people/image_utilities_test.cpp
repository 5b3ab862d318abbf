/*
 * Recolours, resizes and caches small pictures and compares the results pixel by pixel. A 2x2
 * bitmap built by hand feeds both groups of tests, so expected values can be written as
 * premultiplied ARGB literals. The cache test is one sequence on one manager: failed requests that
 * supply no usable picture, a stored result, a repeat answered from the store, and removal through
 * the cache interface.
 */
#include <gtest/gtest.h>

#include "google/image.h"
#include "people/image_manager.h"
#include "platform/image/image_decoder.h"

namespace {

// Left column opaque red, right column transparent, bottom-left half
// transparent red (premultiplied).
std::shared_ptr<const VKOImage> glyph() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
    // Cairo wants a flush before its pixels are touched directly and mark_dirty after, or it may
    // work from stale contents.
    cairo_surface_flush(surface);
    auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    // The stride is in bytes and may include padding, so the step to the next row comes from it
    // rather than from the width.
    const int row = cairo_image_surface_get_stride(surface) / 4;
    px[0] = 0xFFFF0000u;
    px[1] = 0;
    px[row] = 0x80800000u;
    px[row + 1] = 0;
    cairo_surface_mark_dirty(surface);
    // At scale 2 the two pixels make one point, which is the {1, 1} size expected further down.
    return VKOImage::adopt(surface, 2.0);
}

TEST(ImageUtilities, TintKeepsEachPixelsOpacity) {
    auto source = glyph();
    // With no colour the very same pointer comes back, not an equal copy.
    EXPECT_EQ(tinted_image(source, std::nullopt), source);
    auto blue = tinted_image(source, platform::color{0, 0, 1, 1});
    ASSERT_TRUE(blue);
    EXPECT_EQ(blue->point_size(), source->point_size());
    EXPECT_EQ(blue->pixel(0, 0), 0xFF0000FFu);
    EXPECT_EQ(blue->pixel(1, 0), 0u);
    // Premultiplied: alpha 0x80 with full blue gives a blue channel of 0x80, not 0xFF.
    EXPECT_EQ(blue->pixel(0, 1), 0x80000080u);
    EXPECT_EQ(blue->pixel(1, 1), 0u);
}

TEST(ImageUtilities, MonochromeIsGreyWithTheSameOpacityAndSize) {
    auto grey = monochrome_image(glyph());
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->point_size(), (platform::size{1, 1}));
    for (auto [x, y] : {std::pair{0, 0}, {0, 1}}) {
        std::uint32_t p = grey->pixel(x, y);
        EXPECT_EQ(p >> 24, glyph()->pixel(x, y) >> 24);
        EXPECT_EQ((p >> 16) & 0xFF, p & 0xFF);
        EXPECT_EQ((p >> 8) & 0xFF, p & 0xFF);
        EXPECT_GT(p & 0xFF, 0u);
    }
    EXPECT_EQ(grey->pixel(1, 0), 0u);
    EXPECT_EQ(monochrome_image(nullptr), nullptr);
}

TEST(ImageManager, KeysNameEveryArgument) {
    // The scale is always written with a decimal part, 64 as 64.0, and a missing size becomes 0_0.
    EXPECT_EQ(VKOImageManager::resized_image_key("a", VKOImageSize{256, 256}, false, 64),
              "a_64.0_false_256_256");
    EXPECT_EQ(VKOImageManager::resized_image_key("a", std::nullopt, true, 0.5), "a_0.5_true_0_0");
}

TEST(ImageManager, ResizesOnceAndAnswersFromTheCacheAfterwards) {
    VKOImageManager manager;
    EXPECT_FALSE(manager.resized_image("a", nullptr, nullptr, VKOImageSize{4, 4}, false, 64));
    EXPECT_EQ(manager.image_cache.size(), 0u);
    platform::entity::blob junk{1, 2, 3};
    EXPECT_FALSE(manager.resized_image("a", &junk, nullptr, VKOImageSize{4, 4}, false, 64));

    auto png = png_data(*glyph());
    ASSERT_TRUE(png);
    auto first = manager.resized_image("a", &*png, nullptr, VKOImageSize{100, 50}, false, 64);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->point_size(), (platform::size{100, 50}));
    EXPECT_EQ(first->pixel_width(), 200);
    // Keeping the square's proportions inside 200x100 pixels would leave 50 transparent columns at
    // the left, so an opaque corner rules that out.
    EXPECT_EQ(first->pixel(0, 0) >> 24, 0xFFu) << "stretched over the whole square";
    // Undecodable bytes and a fresh image are passed under the same key; getting the first pointer
    // back shows that the stored entry is used before either source.
    auto again = manager.resized_image("a", &junk, glyph(), VKOImageSize{100, 50}, false, 64);
    EXPECT_EQ(again, first);

    // The account avatar path: the same entry under the interface's key.
    VKOResizedImageCache& cache = manager;
    EXPECT_EQ(cache.resized_image("a", junk, 100, 50, 64, false), first);
    manager.remove_resized_image("a", 100, 50, 64, false);
    EXPECT_EQ(manager.image_cache.size(), 0u);
    // Without a size the picture keeps its own 2 pixels.
    EXPECT_EQ(manager.resized_image("b", nullptr, glyph(), std::nullopt, false, 1)->pixel_width(),
              2);
}

}  // namespace
