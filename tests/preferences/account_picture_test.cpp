// The account picture from the detail dialog: cut to its centred square,
// then scaled, never stretched; only bytes the safe decoder takes.
#include <gtest/gtest.h>

#include <cairo.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "preferences/model/account_picture.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/jpeg_fixture.h"

namespace {

// Three vertical bands: red, green, blue, the green one the centred square.
std::shared_ptr<const platform::image> bands(int band, int height) {
    // The surface is four bands wide and the green takes two of them, so green is exactly the
    // centred square when the height is band * 2: bands(100, 200) is 400 x 200 with green from x
    // 100 up to 300. With bands(4, 16) the picture is already square and all three colours stay in
    // it.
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
    // The drawing context ends here, but the surface doesn't: it is handed on to the image.
    cairo_destroy(cr);
    return platform::image::adopt(s);
}

// The pixel as 0xAARRGGBB.
std::uint32_t pixel(const platform::image& picture, int x, int y) {
    // Cairo may hold back drawing, so it has to be flushed before its memory is read directly.
    cairo_surface_flush(picture.surface());
    const auto* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    // Rows lie stride bytes apart, which can be more than width * 4. Cairo stores an ARGB32 pixel
    // as one 32-bit number in the machine's byte order, so reading it whole gives the same value
    // on either byte order.
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

TEST(AccountPicture, AWidePictureIsCutToItsCentreNotStretched) {
    struct row {
        const char* name;
        int band, height;
    };
    // The pictures are 400 x 200 and 80 x 40, so the cut squares have sides of 200 and 40. Both
    // are enlarged to reach 256, even for the row whose full width exceeds it.
    const row rows[] = {{"wider than the result", 100, 200}, {"smaller than the result", 20, 40}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto source = bands(r.band, r.height);
        ASSERT_TRUE(source);
        auto square = VKOAccountPicture::square(*source);
        ASSERT_TRUE(square);
        EXPECT_EQ(square->pixel_width(), 256);
        EXPECT_EQ(square->pixel_height(), 256);
        // Squeezing the whole width into the square would put red at x 2 and blue at x 253. The
        // match is exact, so no trace of the neighbouring bands may reach two pixels in from the
        // edge either.
        for (auto [x, y] : {std::pair{2, 2}, {128, 128}, {253, 253}, {2, 253}})
            EXPECT_EQ(pixel(*square, x, y), 0xff00ff00u) << x << "," << y;
    }
}

using refusal = account_picture_refusal;
using outcome = std::variant<std::vector<std::uint8_t>, refusal>;

// Built from a range, so the zero bytes inside a PNG are kept and don't end the text early.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(AccountPicture, OnlyDecodableBytesGiveAPictureAndTheRestSayWhy) {
    auto png = platform::encode_png(*bands(30, 60));
    ASSERT_TRUE(png);
    // What comes back is a new PNG of the cut and scaled square, not the bytes handed in: the
    // source is 120 x 60 and the result decodes to a width of 256.
    auto taken = VKOAccountPicture::png_from_file_bytes(as_text(*png));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(taken));
    auto decoded = platform::decode_image(as_text(std::get<std::vector<std::uint8_t>>(taken)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixel_width(), 256);
    EXPECT_EQ(pixel(*decoded, 2, 128), 0xff00ff00u);

    // A PNG header that declares a canvas no photo has, over a few bytes.
    std::string huge_header = as_text(*png).substr(0, 33);
    // A PNG opens with 8 bytes of signature and a 25-byte header chunk, 33 in all, with the width
    // at 16 and the height at 20, high byte first. Setting the second byte of each to 1 adds
    // 65536, so 120 x 60 becomes 65656 x 65596. The chunk's checksum is left as it was, and the
    // refusal expected is still the one about the sides.
    for (int at : {16, 20}) {
        huge_header[std::size_t(at)] = '\x00';
        huge_header[std::size_t(at) + 1] = '\x01';
    }
    struct row {
        const char* name;
        std::string bytes;
        refusal why;
    };
    const row rows[] = {
        {"text", "not a picture", refusal::not_a_picture},
        {"a vector picture", "<svg xmlns='http://www.w3.org/2000/svg'/>", refusal::not_a_picture},
        {"a picture cut short", as_text(*png).substr(0, png->size() / 2), refusal::not_a_picture},
        {"a huge declared canvas", huge_header, refusal::side_too_long},
    };
    // Each refusal also needs a text that can be shown to the user, so that is checked with the
    // reason itself.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = VKOAccountPicture::png_from_file_bytes(r.bytes);
        ASSERT_TRUE(std::holds_alternative<refusal>(got));
        EXPECT_EQ(std::get<refusal>(got), r.why);
        EXPECT_FALSE(VKOAccountPicture::refusal_text(r.why, "face.png").empty());
    }
}

// A camera's photo, far beyond the decoder's usual side, is read scaled down
// and cut to its centre; sequential and progressive files alike. A photo
// past the bounds is refused as too large.
TEST(AccountPicture, ALargePhotoIsReadScaledDownAndCutToItsCentre) {
    // Green over the centred square, red left of it, blue right of it.
    const auto sample = [](int width, int height) {
        // Gives the value of channel c, with 0 red, 1 green and 2 blue. For 6000 x 4000 the green
        // starts at x 1000 and ends before 5000. The sizes are captured by value because the inner
        // function outlives the call that made it.
        return [width, height](int x, int, int c) {
            const int from = (width - height) / 2;
            const int lit = x < from ? 0 : x >= from + height ? 2 : 1;
            return c == lit ? 255 : 0;
        };
    };
    struct row {
        const char* name;
        int width, height;
        kova_test::jpeg_scans scans;
    };
    // These are 24 and 19.2 megapixels, under the bound tested further down. In the panorama the
    // square is just 1600 of the 12000 pixels across, from x 5200 up to 6800.
    const row rows[] = {
        {"6000 x 4000, sequential", 6000, 4000, kova_test::jpeg_scans::sequential},
        {"6000 x 4000, progressive", 6000, 4000, kova_test::jpeg_scans::standard},
        {"a panorama 12000 x 1600", 12000, 1600, kova_test::jpeg_scans::sequential},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The layout's scans field decides between sequential and progressive, whatever the
        // helper's name says.
        const auto photo = kova_test::progressive_jpeg(
            kova_test::jpeg_layout{r.width, r.height, kova_test::jpeg_colour::rgb, 80, r.scans},
            sample(r.width, r.height));
        const auto got = VKOAccountPicture::png_from_file_bytes(photo);
        // The streamed part is evaluated only when the assertion fails, and then the variant does
        // hold a refusal for std::get to read.
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(got))
            << "refused: " << int(std::get<refusal>(got));
        auto decoded = platform::decode_image(as_text(std::get<std::vector<std::uint8_t>>(got)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->pixel_width(), 256);
        EXPECT_EQ(decoded->pixel_height(), 256);
        // The centred square lies in the green middle.
        for (auto [x, y] : {std::pair{4, 128}, {128, 128}, {251, 128}}) {
            // JPEG is lossy and the photo was scaled, so the colours are tested against bounds and
            // not for equality. Blue needs no bound of its own, since a blue pixel would already
            // fail the one for green. Four pixels in from the edge stand for about 62 in a square
            // of 4000.
            const auto p = pixel(*decoded, x, y);
            EXPECT_GT((p >> 8) & 0xff, 200u) << x;
            EXPECT_LT((p >> 16) & 0xff, 60u) << x;
        }
    }
    // Beyond 64 megapixels: a few bytes of header say so before any decoding.
    auto small =
        kova_test::progressive_jpeg(kova_test::jpeg_layout{16, 16, kova_test::jpeg_colour::rgb, 80,
                                                           kova_test::jpeg_scans::sequential},
                                    sample(16, 16));
    // FF C0 marks the frame header of a baseline JPEG, which is why the file is made sequential: a
    // progressive one uses another marker. After the marker come two bytes of length and one of
    // precision, so the height is at 5 and the width at 7.
    const auto frame = small.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    // Height and width of the frame header: 12000 x 12000.
    for (std::size_t at : {frame + 5, frame + 7}) {
        // High byte first: 12000 is 46 * 256 + 224. The panorama above is accepted with a side of
        // 12000, so it is the product, 144 megapixels, that has to be refused here.
        small[at] = char(12000 >> 8);
        small[at + 1] = char(12000 & 0xff);
    }
    const auto got = VKOAccountPicture::png_from_file_bytes(small);
    ASSERT_TRUE(std::holds_alternative<refusal>(got));
    EXPECT_EQ(std::get<refusal>(got), refusal::too_many_pixels);
}

TEST(AccountPicture, OnlyARegularFileWithinTheLimitIsReadAndTheRestSayWhy) {
    const auto folder = kova_test::fresh_folder("account_picture_files");
    const auto png = folder / "face.png";
    const auto picture = platform::encode_png(*bands(4, 16));
    ASSERT_TRUE(picture);
    platform::write_new_file(png, as_text(*picture));
    const auto pipe = folder / "pipe";
    // Opening a pipe for plain reading blocks until somebody writes to it, so a reader that didn't
    // look at the kind of file first could hang this test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Sparse: one byte over the limit, nothing written.
    const auto huge = folder / "huge.png";
    {
        // The inner block closes the stream, so the last byte is in the file before anything reads
        // it. Seeking to max_bytes and putting one byte gives a size of max_bytes + 1.
        std::ofstream out(huge, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(VKOAccountPicture::limits().max_bytes));
        out.put('\0');
    }
    const auto text = folder / "notes.png";
    platform::write_new_file(text, "not a picture at all");
    struct row {
        const char* name;
        std::filesystem::path file;
        // Empty for a file that has to be taken.
        std::optional<refusal> why;
    };
    // The device has no end and reports no useful size, so a limit on the reported size alone
    // wouldn't stop it. The name plays no part either: text in a .png file is refused for its
    // content.
    const row rows[] = {
        {"a picture", png, std::nullopt},
        {"a pipe nobody writes", pipe, refusal::not_a_picture},
        {"an endless device", "/dev/zero", refusal::not_a_picture},
        {"a folder", folder, refusal::not_a_picture},
        {"over the limit", huge, refusal::file_too_large},
        {"text named as a picture", text, refusal::not_a_picture},
        {"missing", folder / "none.png", refusal::gone},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = VKOAccountPicture::png_from_file(r.file);
        if (!r.why) {
            EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(got));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<refusal>(got));
        EXPECT_EQ(std::get<refusal>(got), *r.why);
    }
    // A file the user may not read.
    if (::geteuid() != 0) {
        std::filesystem::permissions(png, std::filesystem::perms::none);
        const auto got = VKOAccountPicture::png_from_file(png);
        ASSERT_TRUE(std::holds_alternative<refusal>(got));
        EXPECT_EQ(std::get<refusal>(got), refusal::unreadable);
    }
}

}  // namespace
