/*
 * Checks platform::shrunk_surface against what Cairo draws for the same reduction, and checks that
 * it returns null for requests it does not take. In the first test picture() paints a source,
 * cairo_good() and shrunk_surface() each reduce it, and pixel() reads both results for a
 * comparison channel by channel. The second test asks for sizes and a format that must give null.
 * The helpers hand surfaces over in surface_ptr, so they are destroyed even when an ASSERT leaves
 * a test early.
 */
#include "platform/image/shrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

namespace {

using surface_ptr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// `colour(x, y)` as unpremultiplied ARGB, stored premultiplied.
surface_ptr picture(int w, int h, const std::function<std::uint32_t(int, int)>& colour) {
    surface_ptr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy);
    // Cairo wants pending drawing flushed before the pixels are touched directly, and mark_dirty
    // afterwards, or it may go on using what it had cached.
    cairo_surface_flush(s.get());
    unsigned char* data = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < h; ++y) {
        // Rows lie stride bytes apart, which may be more than four times the width, so each row's
        // address is worked out in bytes.
        auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = colour(x, y), a = c >> 24;
            // Rounds to nearest and cannot exceed the alpha: v = 255 with a = 128 gives (32640 +
            // 127) / 255 = 128.
            auto pre = [a](std::uint32_t v) { return (v * a + 127) / 255; };
            row[x] = a << 24 | pre(c >> 16 & 0xFF) << 16 | pre(c >> 8 & 0xFF) << 8 | pre(c & 0xFF);
        }
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

// Cairo's own reduction, as avatars were drawn with it.
surface_ptr cairo_good(cairo_surface_t* source, int w, int h) {
    surface_ptr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy);
    cairo_t* cr = cairo_create(s.get());
    // The scale has to be in force before the source is set, because Cairo ties a source to the
    // coordinates current at that moment. 500 pixels going to 256 give a factor of 0.512.
    cairo_scale(cr, double(w) / cairo_image_surface_get_width(source),
                double(h) / cairo_image_surface_get_height(source));
    cairo_set_source_surface(cr, source, 0, 0);
    // Filter and extend belong to the pattern that cairo_set_source_surface just made, so they can
    // only be set after it.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Samples past the edge repeat the border pixels. Without this they would be transparent and
    // the outer rows and columns would come out fainter.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s.get());
    return s;
}

// Returns the stored, premultiplied word. The surface must have four bytes to a pixel and be
// flushed, and x and y must lie inside it, as nothing is checked here.
std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(s);
    return reinterpret_cast<const std::uint32_t*>(
        data + std::size_t(y) * std::size_t(cairo_image_surface_get_stride(s)))[x];
}

TEST(Shrink, AReductionReadsAsCairosGoodFilter) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    auto noise = [&](int, int) { return 0xFF000000u | (random() & 0xFFFFFFu); };
    auto smooth = [](int x, int y) {
        // Coordinates up to 501 keep the scaled values within a byte (499 gives 254). A larger
        // source would spill into the next channel.
        return 0xFF000000u | std::uint32_t(x * 255 / 500) << 16 |
               std::uint32_t(y * 255 / 500) << 8 | std::uint32_t((x + y) % 256);
    };
    // One-pixel stripes of opposite colours: any weight wrong by a little shows.
    auto stripes = [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; };
    // Transparency that varies, and colour under it, kept premultiplied.
    auto translucent = [](int x, int y) {
        // Alpha runs through its whole range: at (10, 20) it is 70 + 60 = 130.
        return std::uint32_t((x * 7 + y * 3) % 256) << 24 | 0x00FF8000u | std::uint32_t(y % 256);
    };
    // The ratios range from an exact 4 (256 to 64) to uneven ones. 400x13 to 57x9 shrinks about 7
    // times across but only 1.44 times down, so mixed-up axes would show.
    const struct {
        const char* name;
        int from_w, from_h, to_w, to_h;
        std::function<std::uint32_t(int, int)> colour;
    } cases[] = {
        {"a photo's eighth to an avatar", 500, 500, 256, 256, smooth},
        {"an avatar to a list icon", 256, 256, 64, 64, noise},
        {"odd sizes", 203, 117, 67, 45, noise},
        {"stripes at an uneven ratio", 97, 61, 31, 17, stripes},
        {"one side far more than the other", 400, 13, 57, 9, noise},
        {"transparency", 150, 90, 64, 40, translucent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const surface_ptr source = picture(c.from_w, c.from_h, c.colour);
        const surface_ptr expected = cairo_good(source.get(), c.to_w, c.to_h);
        const surface_ptr shrunk(platform::shrunk_surface(source.get(), c.to_w, c.to_h),
                                 cairo_surface_destroy);
        ASSERT_TRUE(shrunk);
        ASSERT_EQ(cairo_image_surface_get_width(shrunk.get()), c.to_w);
        ASSERT_EQ(cairo_image_surface_get_height(shrunk.get()), c.to_h);
        // The largest difference is kept for the whole picture, so a bad case reports one number
        // instead of thousands of failures.
        int worst = 0;
        for (int y = 0; y < c.to_h; ++y) {
            for (int x = 0; x < c.to_w; ++x) {
                const std::uint32_t got = pixel(shrunk.get(), x, y);
                const std::uint32_t want = pixel(expected.get(), x, y);
                for (int shift : {0, 8, 16, 24}) {
                    const int channel = int(got >> shift & 0xFF);
                    worst = std::max(worst, std::abs(channel - int(want >> shift & 0xFF)));
                    // Still premultiplied: no colour above its alpha.
                    if (shift < 24) {
                        // Channels are rounded separately, so a colour could end up one above its
                        // alpha, which is not a valid premultiplied pixel.
                        EXPECT_LE(channel, int(got >> 24));
                    }
                }
            }
        }
        EXPECT_LE(worst, 2);
    }
}

TEST(Shrink, LeavesAnythingButAReductionOnBothSidesToCairo) {
    const surface_ptr source = picture(100, 80, [](int x, int) { return 0xFF000000u | x; });
    // 90 of 100 and 70 of 80 are smaller and still refused, while 13 to 9 is accepted above: a
    // slight reduction on one side is enough for null. A zero side is refused too.
    for (auto [w, h] : {std::pair{100, 80}, {90, 40}, {50, 70}, {200, 160}, {0, 10}, {10, 0}}) {
        cairo_surface_t* shrunk = platform::shrunk_surface(source.get(), w, h);
        EXPECT_FALSE(shrunk) << w << "x" << h;
        if (shrunk) cairo_surface_destroy(shrunk);
    }
    // Half the size on both sides, so only the format can be the reason for null.
    const surface_ptr opaque_only(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 80),
                                  cairo_surface_destroy);
    EXPECT_FALSE(platform::shrunk_surface(opaque_only.get(), 50, 40));
}

}  // namespace
