// The account picture from the detail dialog: cut to its centred square,
// then scaled, never stretched; only bytes the safe decoder takes.
#include <gtest/gtest.h>

#include <cairo.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "preferences/model/account_picture.h"
#include "tests/support/fresh_folder.h"

namespace {

// Three vertical bands: red, green, blue, the green one the centred square.
std::shared_ptr<const platform::image> bands(int band, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, band * 4, height);
    cairo_t* cr = cairo_create(s);
    const double colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const int starts[3] = {0, band, band * 3};
    const int widths[3] = {band, band * 2, band};
    for (int i = 0; i < 3; ++i) {
        cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
        cairo_rectangle(cr, starts[i], 0, widths[i], height);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return platform::image::adopt(s);
}

// The pixel as 0xAARRGGBB.
std::uint32_t pixel(const platform::image& picture, int x, int y) {
    cairo_surface_flush(picture.surface());
    const auto* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

TEST(AccountPicture, AWidePictureIsCutToItsCentreNotStretched) {
    struct row {
        const char* name;
        int band, height;
    };
    const row rows[] = {{"wider than the result", 100, 200}, {"smaller than the result", 20, 40}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto source = bands(r.band, r.height);
        ASSERT_TRUE(source);
        auto square = VKOAccountPicture::square(*source);
        ASSERT_TRUE(square);
        EXPECT_EQ(square->pixel_width(), 256);
        EXPECT_EQ(square->pixel_height(), 256);
        for (auto [x, y] : {std::pair{2, 2}, {128, 128}, {253, 253}, {2, 253}})
            EXPECT_EQ(pixel(*square, x, y), 0xff00ff00u) << x << "," << y;
    }
}

TEST(AccountPicture, OnlyDecodableBytesGiveAPicture) {
    EXPECT_FALSE(VKOAccountPicture::png_from_file_bytes("not a picture"));
    EXPECT_FALSE(
        VKOAccountPicture::png_from_file_bytes("<svg xmlns='http://www.w3.org/2000/svg'/>"));
    auto source = bands(30, 60);
    auto png = platform::encode_png(*source);
    ASSERT_TRUE(png);
    auto square = VKOAccountPicture::png_from_file_bytes(
        std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    ASSERT_TRUE(square);
    auto decoded = platform::decode_image(
        std::string_view(reinterpret_cast<const char*>(square->data()), square->size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixel_width(), 256);
    EXPECT_EQ(pixel(*decoded, 2, 128), 0xff00ff00u);
}

TEST(AccountPicture, OnlyARegularFileTheDecoderTakesIsRead) {
    const auto folder = kova_test::fresh_folder("account_picture_files");
    const auto png = folder / "face.png";
    const auto picture = platform::encode_png(*bands(4, 16));
    ASSERT_TRUE(picture);
    platform::write_new_file(png, std::string(picture->begin(), picture->end()));
    const auto pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Sparse: one byte over the decoder's limit, nothing written.
    const auto huge = folder / "huge.png";
    {
        std::ofstream out(huge, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(platform::image_limits{}.max_bytes));
        out.put('\0');
    }
    struct row {
        const char* name;
        std::filesystem::path file;
        bool read;
    };
    const row rows[] = {
        {"a picture", png, true},
        {"a pipe nobody writes", pipe, false},
        {"an endless device", "/dev/zero", false},
        {"a folder", folder, false},
        {"over the limit", huge, false},
        {"missing", folder / "none.png", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto bytes = VKOAccountPicture::read_picture_file(r.file);
        EXPECT_EQ(bytes.has_value(), r.read);
        if (r.read) {
            EXPECT_TRUE(VKOAccountPicture::png_from_file_bytes(*bytes));
        }
    }
}

}  // namespace
