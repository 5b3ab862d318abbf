#include "platform/image/image_decoder.h"
#include "platform/image/jpeg_dc.h"
#include "tests/support/jpeg_fixture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <string>
#include <vector>

namespace {

using bytes = std::string;

std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void png_chunk(bytes& out, std::string_view type, std::string_view data) {
    put_be32(out, std::uint32_t(data.size()));
    bytes body = std::string(type) + std::string(data);
    out += body;
    put_be32(out, crc32(body));
}

// A well-formed PNG header declaring any size, followed by a few bytes of
// pixel data: what a decompression bomb looks like before it is decoded.
bytes png_declaring(std::uint32_t width, std::uint32_t height) {
    bytes out = "\x89PNG\r\n\x1a\n";
    bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    png_chunk(out, "IEND", "");
    return out;
}

// A real picture in a format gdk-pixbuf can write: the left half opaque red,
// the right half fully transparent where the format keeps alpha.
bytes saved(const char* type, int w, int h) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* px = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            guint8* p = px + y * stride + x * 4;
            bool left = x < w / 2;
            p[0] = 255, p[1] = 0, p[2] = 0, p[3] = left ? 255 : 0;
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    GdkPixbuf* source = pixbuf;
    if (std::string(type) == "jpeg")
        source = gdk_pixbuf_composite_color_simple(pixbuf, w, h, GDK_INTERP_NEAREST, 255, 8, 0, 0);
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(source, &buffer, &size, type, nullptr, nullptr));
    bytes out(buffer, size);
    g_free(buffer);
    if (source != pixbuf) g_object_unref(source);
    g_object_unref(pixbuf);
    return out;
}

// A picture of varied pixels, so that its compressed data runs long and a
// cut in its middle leaves rows undecoded.
bytes speckled(const char* type, int w, int h) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* px = gdk_pixbuf_get_pixels(pixbuf);
    std::uint32_t seed = 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            px[y * stride + x] = guint8(seed >> 24);
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
    bytes out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// The first half of a picture with its format's end appended: the end
// marker alone must not make it pass for whole.
bytes cut_with_end_appended(const bytes& whole) {
    if (whole.starts_with("\x89PNG")) {
        bytes out = whole.substr(0, whole.size() / 2);
        png_chunk(out, "IEND", "");
        return out;
    }
    return whole.substr(0, whole.size() / 2) + "\xFF\xD9";
}

const bytes gif_1x1(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    35);

// A 1x1 screen whose one frame declares 60000 x 60000.
bytes gif_with_huge_frame() {
    bytes out = gif_1x1;
    out[24] = out[26] = '\x60';
    out[25] = out[27] = '\xEA';
    return out;
}

TEST(ImageDecoder, ProbesReadTheDeclaredSizeFromTheBytesOnly) {
    struct row {
        const char* name;
        bytes data;
        std::optional<platform::image_format> format;
        int w, h;
    };
    bytes bmp = saved("bmp", 5, 3);
    bytes jpeg = saved("jpeg", 16, 9);
    const row rows[] = {
        {"png", saved("png", 7, 4), platform::image_format::png, 7, 4},
        {"png bomb", png_declaring(100000, 100000), platform::image_format::png, 100000, 100000},
        {"jpeg", jpeg, platform::image_format::jpeg, 16, 9},
        {"bmp", bmp, platform::image_format::bmp, 5, 3},
        {"gif", gif_1x1, platform::image_format::gif, 1, 1},
        {"gif frame beyond its screen", gif_with_huge_frame(), platform::image_format::gif, 60000,
         60000},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>", std::nullopt, 0,
         0},
        {"png header cut short", png_declaring(1, 1).substr(0, 20), std::nullopt, 0, 0},
        {"zero width", png_declaring(0, 5), std::nullopt, 0, 0},
        {"jpeg without frame header", jpeg.substr(0, 20), std::nullopt, 0, 0},
        {"empty", "", std::nullopt, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto probe = platform::probe_image(r.data);
        ASSERT_EQ(probe.has_value(), r.format.has_value());
        if (!probe) continue;
        EXPECT_EQ(probe->format, *r.format);
        EXPECT_EQ(probe->width, r.w);
        EXPECT_EQ(probe->height, r.h);
    }
}

TEST(ImageDecoder, DecodesRasterPicturesAndRefusesEverythingElse) {
    const bytes jpeg = saved("jpeg", 32, 32);
    const bytes png = saved("png", 8, 8);
    struct row {
        const char* name;
        bytes data;
        bool decodes;
    };
    const row rows[] = {
        {"png", png, true},
        {"jpeg", jpeg, true},
        {"bmp", saved("bmp", 4, 2), true},
        {"gif", gif_1x1, true},
        {"png declaring 100000 x 100000", png_declaring(100000, 100000), false},
        {"png just over the side limit", png_declaring(4097, 1), false},
        {"png over the pixel limit", png_declaring(4096, 4096), false},
        {"gif frame beyond the limits", gif_with_huge_frame(), false},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), false},
        {"jpeg cut before its end marker", jpeg.substr(0, jpeg.size() - 2), false},
        {"jpeg cut in its last scan bytes", jpeg.substr(0, jpeg.size() - 8), false},
        {"truncated png", png.substr(0, png.size() - 20), false},
        {"png cut short with its end appended", cut_with_end_appended(speckled("png", 64, 64)),
         false},
        {"jpeg cut short with its end marker appended",
         cut_with_end_appended(speckled("jpeg", 64, 64)), false},
        {"speckled png", speckled("png", 64, 64), true},
        {"speckled jpeg", speckled("jpeg", 64, 64), true},
        {"svg with an external reference",
         "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
         "width='64' height='64'><image xlink:href='file:///etc/passwd' width='64' "
         "height='64'/></svg>",
         false},
        {"svg behind an xml declaration", "<?xml version='1.0'?><svg/>", false},
        {"text", "not a picture", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(platform::decode_image(r.data) != nullptr, r.decodes);
    }
    // The JPEG keeps its colours: opaque red, within the format's loss.
    auto red = platform::decode_image(jpeg);
    ASSERT_TRUE(red);
    const std::uint32_t p = red->pixel(4, 4);
    EXPECT_EQ(p >> 24, 0xFFu);
    EXPECT_GT((p >> 16) & 0xFF, 0xF0u);
    EXPECT_LT((p >> 8) & 0xFF, 0x10u);
    EXPECT_LT(p & 0xFF, 0x10u);
}

TEST(ImageDecoder, LimitsAndScaleApply) {
    const bytes png = saved("png", 8, 6);
    auto at2x = platform::decode_image(png, 2.0);
    ASSERT_TRUE(at2x);
    EXPECT_EQ(at2x->pixel_width(), 8);
    EXPECT_EQ(at2x->point_size(), (platform::size{4, 3}));
    // Opaque red on the left, transparent on the right, premultiplied.
    EXPECT_EQ(at2x->pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(at2x->pixel(7, 5), 0u);

    struct row {
        const char* name;
        platform::image_limits limits;
        bool decodes;
    };
    const row rows[] = {
        {"within", {png.size(), 8, 48}, true},
        {"a side too long", {png.size(), 7, 48}, false},
        {"too many pixels", {png.size(), 8, 47}, false},
        {"too many bytes", {png.size() - 1, 8, 48}, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(platform::decode_image(png, 1.0, r.limits) != nullptr, r.decodes) << r.name;
}

TEST(ImageDecoder, PngRoundTripKeepsEveryPixel) {
    auto picture = platform::decode_image(saved("png", 6, 5));
    ASSERT_TRUE(picture);
    auto png = platform::encode_png(*picture);
    ASSERT_TRUE(png);
    auto again =
        platform::decode_image(std::span<const std::uint8_t>(png->data(), png->size()), 1.0);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->pixel_width(), 6);
    ASSERT_EQ(again->pixel_height(), 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(again->pixel(x, y), picture->pixel(x, y));
}

// A grey progressive JPEG: libjpeg's own progression, or one scan for the
// DC and one for each of the 63 AC coefficients.
bytes progressive_jpeg(int side, bool scan_per_coefficient) {
    return kova_test::progressive_jpeg(
        side, kova_test::jpeg_colour::grey,
        [](int x, int y, int) { return (x * 7 + y * 3) & 0xFF; }, 75,
        scan_per_coefficient ? kova_test::jpeg_scans::one_per_coefficient
                             : kova_test::jpeg_scans::standard);
}

// A smooth colour photo, chroma halved both ways, in libjpeg's standard
// progression: the first scan carries every component's DC.
bytes colour_progressive_jpeg(int side) {
    return kova_test::progressive_jpeg(
        side, kova_test::jpeg_colour::rgb,
        [side](int x, int y, int c) {
            return c == 0 ? x * 255 / side : c == 1 ? y * 255 / side : 255 - (x + y) * 127 / side;
        },
        90);
}

// The JPEG with its second scan (one component's first AC band) asking for
// a band that ends before it starts: a decoder that reads that scan must
// give up.
bytes second_scan_broken(bytes jpeg) {
    const auto first = jpeg.find("\xFF\xDA");
    const auto second = jpeg.find("\xFF\xDA", first + 2);
    // Marker, length (2 bytes), component count (1), its selector and
    // tables, then the band's start and end.
    EXPECT_EQ(jpeg[second + 4], 1);
    jpeg[second + 7] = char(63);
    jpeg[second + 8] = char(1);
    return jpeg;
}

TEST(ImageDecoder, AnEighthOfAProgressiveJpegIsMadeFromItsFirstScanAlone) {
    const bytes photo = colour_progressive_jpeg(256);
    const bytes broken = second_scan_broken(photo);

    ASSERT_FALSE(platform::decode_image(broken)) << "the whole picture needs every scan";

    auto eighth = platform::decode_image(photo, 1.0, {}, 32);
    ASSERT_TRUE(eighth);
    ASSERT_EQ(eighth->pixel_width(), 32);
    // The scans after the first are never read.
    auto from_first_scan = platform::decode_image(broken, 1.0, {}, 32);
    ASSERT_TRUE(from_first_scan) << "a scan after the first was read";
    ASSERT_EQ(from_first_scan->pixel_width(), 32);
    // Each pixel is its 8x8 block of the whole picture, averaged; the colour,
    // halved both ways in the file, is one average over 16x16.
    auto whole = platform::decode_image(photo);
    ASSERT_TRUE(whole);
    int worst = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            EXPECT_EQ(from_first_scan->pixel(x, y), eighth->pixel(x, y)) << x << "," << y;
            for (int shift : {0, 8, 16}) {
                int sum = 0;
                for (int dy = 0; dy < 8; ++dy)
                    for (int dx = 0; dx < 8; ++dx)
                        sum += int((whole->pixel(x * 8 + dx, y * 8 + dy) >> shift) & 0xFF);
                const int shown = int((eighth->pixel(x, y) >> shift) & 0xFF);
                worst = std::max(worst, std::abs(shown - sum / 64));
            }
        }
    }
    EXPECT_LE(worst, 12);
}

// A decompressor of `jpeg` with its header read, destroyed with it.
struct jpeg_header_read {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    explicit jpeg_header_read(const bytes& jpeg) {
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
        jpeg_read_header(&info, TRUE);
    }
    ~jpeg_header_read() { jpeg_destroy_decompress(&info); }
    jpeg_header_read(const jpeg_header_read&) = delete;
    jpeg_header_read& operator=(const jpeg_header_read&) = delete;
};

// libjpeg's own eighth of a progressive JPEG made from its first scan, as
// BGRA rows: the picture the decoder's eighth must equal.
std::vector<std::uint32_t> libjpeg_first_scan_eighth(const bytes& jpeg, int& width, int& height) {
    jpeg_header_read reader(jpeg);
    jpeg_decompress_struct& info = reader.info;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.out_color_space = JCS_EXT_BGRA;
    info.buffered_image = TRUE;
    info.do_block_smoothing = FALSE;
    jpeg_start_decompress(&info);
    while (jpeg_consume_input(&info) != JPEG_SCAN_COMPLETED) {
    }
    jpeg_start_output(&info, info.input_scan_number);
    width = int(info.output_width);
    height = int(info.output_height);
    std::vector<std::uint32_t> pixels(std::size_t(width) * std::size_t(height));
    std::vector<unsigned char> row(std::size_t(width) * 4);
    while (info.output_scanline < info.output_height) {
        const std::size_t y = info.output_scanline;
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = &row[std::size_t(x) * 4];
            pixels[y * std::size_t(width) + std::size_t(x)] =
                0xFF000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
        }
    }
    return pixels;
}

// The first-scan reader's own eighth, without the library's path to fall
// back on: a picture it declines or misreads cannot pass for libjpeg's.
std::shared_ptr<const platform::image> direct_first_scan_eighth(const bytes& jpeg) {
    jpeg_header_read reader(jpeg);
    jpeg_decompress_struct& info = reader.info;
    cairo_surface_t* eighth = platform::decode_dc_eighth(
        info, std::span(info.src->next_input_byte, info.src->bytes_in_buffer));
    return eighth ? platform::image::adopt(eighth) : nullptr;
}

TEST(ImageDecoder, AnEighthFromTheFirstScanIsPixelForPixelLibjpegsOwn) {
    using kova_test::jpeg_colour;
    // Smooth gradients; hard 0/255 edges whose blocks saturate; noise, whose
    // DC differences take the longest codes and the most extra bits.
    using pattern = int (*)(int, int, int);
    pattern smooth = [](int x, int y, int c) { return c == 0 ? x * 2 : c == 1 ? y * 3 : x + y; };
    pattern edges = [](int x, int y, int c) { return ((x / 13 + y / 19 + c) % 2) * 255; };
    pattern noise = [](int x, int y, int c) {
        return int((std::uint32_t(x / 8 * 7919 + y / 8 * 104729 + c * 31) * 2654435761u) >> 24);
    };
    const struct {
        const char* name;
        kova_test::jpeg_layout layout;
        pattern colour;
    } cases[] = {
        {"colour halved both ways", {256, 256, jpeg_colour::rgb}, smooth},
        {"a size not a multiple of the MCU", {203, 117, jpeg_colour::rgb}, smooth},
        {"colour at full resolution", {120, 88, jpeg_colour::rgb, 75, {}, true}, smooth},
        {"grey", {100, 60, jpeg_colour::grey}, smooth},
        {"restart markers every 3 MCUs", {200, 136, jpeg_colour::rgb, 75, {}, false, 3}, smooth},
        {"grey with restart markers", {90, 70, jpeg_colour::grey, 75, {}, false, 5}, edges},
        {"hard edges at quality 100", {96, 96, jpeg_colour::rgb, 100}, edges},
        {"hard edges at quality 5", {96, 96, jpeg_colour::rgb, 5}, edges},
        {"blocks of noise at an odd size", {331, 197, jpeg_colour::rgb, 100}, noise},
        {"grey blocks of noise with restart markers",
         {161, 83, jpeg_colour::grey, 100, {}, false, 7},
         noise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes photo = kova_test::progressive_jpeg(c.layout, c.colour);
        int width = 0, height = 0;
        const auto expected = libjpeg_first_scan_eighth(photo, width, height);
        ASSERT_EQ(width, (c.layout.width + 7) / 8);
        ASSERT_EQ(height, (c.layout.height + 7) / 8);
        const std::shared_ptr<const platform::image> eighths[] = {
            platform::decode_image(photo, 1.0, {}, 1), direct_first_scan_eighth(photo)};
        int differing = 0;
        std::set<std::uint32_t> colours;
        for (const auto& eighth : eighths) {
            ASSERT_TRUE(eighth);
            ASSERT_EQ(eighth->pixel_width(), width);
            ASSERT_EQ(eighth->pixel_height(), height);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const auto want = expected[std::size_t(y * width + x)];
                    colours.insert(want);
                    if (eighth->pixel(x, y) != want && ++differing <= 5)
                        ADD_FAILURE() << x << "," << y << ": " << std::hex << eighth->pixel(x, y)
                                      << " instead of " << want;
                }
            }
        }
        EXPECT_EQ(differing, 0);
        // The fixture is a picture, not one flat colour.
        EXPECT_GT(colours.size(), 2u);
    }
}

TEST(ImageDecoder, AnEighthOfAProgressiveJpegCutShortInItsFirstScanIsRefused) {
    const bytes photo = colour_progressive_jpeg(256);
    ASSERT_TRUE(platform::decode_image(photo, 1.0, {}, 32));
    // The first scan's coded data: after its header, up to the next marker
    // (0xFF then neither a stuffed zero nor a restart).
    const auto header = photo.find("\xFF\xDA") + 2;
    const std::size_t data =
        header + (std::uint8_t(photo[header]) << 8 | std::uint8_t(photo[header + 1]));
    std::size_t end = data;
    while (!(std::uint8_t(photo[end]) == 0xFF && photo[end + 1] != 0 &&
             (std::uint8_t(photo[end + 1]) & 0xF8) != 0xD0))
        ++end;
    for (std::size_t kept : {(end - data) / 2, end - data - 8}) {
        SCOPED_TRACE(kept);
        const bytes cut = photo.substr(0, data + kept) + "\xFF\xD9";
        EXPECT_FALSE(platform::decode_image(cut, 1.0, {}, 32));
    }
}

TEST(ImageDecoder, AProgressiveJpegOfTooManyScansIsRefused) {
    EXPECT_TRUE(platform::decode_image(progressive_jpeg(64, false)));
    EXPECT_FALSE(platform::decode_image(progressive_jpeg(64, true)));
}

TEST(ImageDecoder, AJpegLargerThanNeededIsDecodedAtTheSmallestDctScaleThatStillCoversIt) {
    const bytes photo = progressive_jpeg(1000, false);
    const struct {
        int min_side;
        int decoded_side;
    } cases[] = {
        {0, 1000},     // no need stated: whole
        {100, 125},    // 1/8 covers it
        {200, 250},    // 1/4
        {300, 500},    // 1/2
        {600, 1000},   // only the whole picture covers it
        {2000, 1000},  // never larger than the picture
    };
    for (const auto& c : cases) {
        auto picture = platform::decode_image(photo, 1.0, {}, c.min_side);
        ASSERT_TRUE(picture) << c.min_side;
        EXPECT_EQ(picture->pixel_width(), c.decoded_side) << c.min_side;
        EXPECT_EQ(picture->pixel_height(), c.decoded_side) << c.min_side;
    }
    // Other formats come whole.
    auto png = platform::encode_png(*platform::image::filled({300, 200}, 1.0, 0xFF00FF00u));
    ASSERT_TRUE(png);
    auto whole = platform::decode_image(std::span<const std::uint8_t>(*png), 1.0, {}, 50);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pixel_width(), 300);
}

}  // namespace
