#include "platform/image/image_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/image/jpeg_dc.h"

namespace platform {

namespace {

using bytes_view = std::span<const std::uint8_t>;

std::uint32_t be16(bytes_view b, std::size_t at) {
    return (std::uint32_t(b[at]) << 8) | b[at + 1];
}
std::uint32_t be32(bytes_view b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(bytes_view b, std::size_t at) {
    return (std::uint32_t(b[at + 1]) << 8) | b[at];
}
std::int64_t le32s(bytes_view b, std::size_t at) {
    std::uint32_t v = le16(b, at) | (le16(b, at + 2) << 16);
    return std::int32_t(v);
}

bool starts_with(bytes_view b, std::string_view magic) {
    return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

std::optional<image_probe> made(image_format format, std::int64_t w, std::int64_t h) {
    // Sizes beyond int are refused by every limit; keep them visible as such.
    if (w <= 0 || h <= 0) return std::nullopt;
    const std::int64_t cap = std::numeric_limits<int>::max();
    return image_probe{format, int(std::min(w, cap)), int(std::min(h, cap))};
}

std::optional<image_probe> probe_png(bytes_view b) {
    // The signature, then IHDR must be the first chunk.
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return made(image_format::png, be32(b, 16), be32(b, 20));
}

// Walks the markers up to the first frame header; the scan stops at the
// start of the entropy-coded data, which no header may follow.
std::optional<image_probe> probe_jpeg(bytes_view b) {
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        std::uint8_t marker = b[at + 1];
        at += 2;
        if (marker == 0xFF) {
            --at;  // a fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) return std::nullopt;
        std::uint32_t length = be16(b, at);
        if (length < 2) return std::nullopt;
        bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 7 > b.size()) return std::nullopt;
            return made(image_format::jpeg, be16(b, at + 5), be16(b, at + 3));
        }
        at += length;
    }
    return std::nullopt;
}

// Skips a chain of GIF data sub-blocks; none when cut short.
std::optional<std::size_t> skip_sub_blocks(bytes_view b, std::size_t at) {
    while (at < b.size()) {
        std::size_t n = b[at];
        at += 1 + n;
        if (n == 0) return at;
    }
    return std::nullopt;
}

// The logical screen, and every frame must fit the same limits: a frame may
// declare a larger size than the screen.
std::optional<image_probe> probe_gif(bytes_view b) {
    if (b.size() < 13) return std::nullopt;
    auto probe = made(image_format::gif, le16(b, 6), le16(b, 8));
    if (!probe) return std::nullopt;
    std::size_t at = 13;
    if (b[10] & 0x80) at += 3u << ((b[10] & 0x07) + 1);
    while (at < b.size()) {
        std::uint8_t block = b[at];
        if (block == 0x3B) break;
        if (block == 0x21) {
            if (at + 2 > b.size()) break;
            auto next = skip_sub_blocks(b, at + 2);
            if (!next) break;
            at = *next;
        } else if (block == 0x2C) {
            if (at + 10 > b.size()) break;
            probe->width = std::max<int>(probe->width, int(le16(b, at + 5)));
            probe->height = std::max<int>(probe->height, int(le16(b, at + 7)));
            std::size_t next = at + 10;
            if (b[at + 9] & 0x80) next += 3u << ((b[at + 9] & 0x07) + 1);
            auto after = skip_sub_blocks(b, next + 1);
            if (!after) break;
            at = *after;
        } else {
            break;
        }
    }
    return probe;
}

std::optional<image_probe> probe_bmp(bytes_view b) {
    if (b.size() < 26) return std::nullopt;
    std::uint32_t header = le16(b, 14) | (le16(b, 16) << 16);
    if (header == 12) return made(image_format::bmp, le16(b, 18), le16(b, 20));
    // A negative height only says that rows run top-down.
    return made(image_format::bmp, le32s(b, 18), std::llabs(le32s(b, 22)));
}

// gdk-pixbuf hands out whatever rows arrived; a picture cut short must not
// pass for a whole one. Every chunk of a whole PNG ends with IEND.
bool png_complete(bytes_view b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    return text.rfind(std::string_view("\0\0\0\0IEND", 8)) != std::string_view::npos;
}

// Likewise a JPEG: its last scan must be followed by the end marker. Inside
// entropy-coded data 0xFF is always escaped, so neither marker can appear
// there by chance.
bool jpeg_complete(bytes_view b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    auto scan = text.rfind("\xFF\xDA");
    return scan != std::string_view::npos && text.find("\xFF\xD9", scan) != std::string_view::npos;
}

const char* loader_type(image_format format) {
    switch (format) {
        case image_format::png:
            return "png";
        case image_format::jpeg:
            return "jpeg";
        case image_format::gif:
            return "gif";
        case image_format::bmp:
            return "bmp";
    }
    return nullptr;
}

struct loader_unref {
    void operator()(GdkPixbufLoader* loader) const {
        // Closing an unfinished loader releases its decoder state.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

struct size_guard {
    const image_limits* limits;
    bool refused = false;
    // How far down the picture decoded rows have reached.
    int rows = 0;
};

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto* guard = static_cast<size_guard*>(data);
    if (!guard->limits->allows(width, height)) guard->refused = true;
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    auto* guard = static_cast<size_guard*>(data);
    guard->rows = std::max(guard->rows, y + height);
}

// More scans than any encoder's progressive script uses only make each pixel
// be decoded again: a few kilobytes can cost seconds of work.
constexpr std::size_t kMaxJpegScans = 48;

std::size_t jpeg_scans(bytes_view b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    std::size_t scans = 0;
    for (auto at = text.find("\xFF\xDA"); at != std::string_view::npos;
         at = text.find("\xFF\xDA", at + 2))
        ++scans;
    return scans;
}

// libjpeg fills a scan whose data ends early with flat grey and only warns;
// the warning is the one sign of a picture cut short.
struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool cut_short = false;
    cairo_surface_t* surface = nullptr;
};

void on_jpeg_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

void on_jpeg_message(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    if (level < 0 && (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF))
        reinterpret_cast<jpeg_failure*>(info->err)->cut_short = true;
}

// Whether the scans read so far hold every component's DC coefficient, the
// only one a 1/8 transform reads. The first scan of a progressive JPEG
// usually carries them all; a DC still missing its refinement bits is off by
// a level or two, which a picture of an eighth does not show.
bool every_dc_read(const jpeg_decompress_struct& info) {
    if (!info.coef_bits) return false;
    for (int c = 0; c < info.num_components; ++c) {
        if (info.coef_bits[c][0] < 0) return false;
    }
    return true;
}

// Premultiplied ARGB from libjpeg directly: a JPEG has no alpha, so its rows
// are written straight into the surface; CMYK is converted as Adobe's
// inverted form when its marker says so.
cairo_surface_t* decode_jpeg(bytes_view b, const image_limits& limits, int min_side) {
    jpeg_decompress_struct info{};
    jpeg_failure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = on_jpeg_error;
    failure.manager.emit_message = on_jpeg_message;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        if (failure.surface) cairo_surface_destroy(failure.surface);
        return nullptr;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&info, TRUE);
    const bool declared_allowed =
        min_side > 0 ? limits.allows_scaled_source(info.image_width, info.image_height)
                     : limits.allows(info.image_width, info.image_height);
    if (!declared_allowed) {
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    if (min_side > 0) {
        // The DCT gives 1/8, 1/4 and 1/2 of the picture at a fraction of the work.
        const JDIMENSION shorter = std::min(info.image_width, info.image_height);
        info.scale_denom = 8;
        info.scale_num = 8;
        for (unsigned num : {1u, 2u, 4u}) {
            if ((shorter * num + 7) / 8 >= JDIMENSION(min_side)) {
                info.scale_num = num;
                break;
            }
        }
    }
    jpeg_calc_output_dimensions(&info);
    if (!limits.allows(info.output_width, info.output_height)) {
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
#else
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_ARGB;
#endif
    // An eighth of a progressive JPEG is made from the DC coefficients alone:
    // the scans after the ones that carry them (most of the file) are not
    // decoded at all.
    const bool dc_only = info.scale_num * 8 == info.scale_denom && info.progressive_mode;
    if (dc_only) {
        info.buffered_image = TRUE;
        // Guessed detail the 1/8 transform would drop anyway.
        info.do_block_smoothing = FALSE;
    }
    // Even then libjpeg allocates and clears every coefficient of the whole
    // picture; the first scan read directly costs a fraction of that. The
    // library's path stays for every file the direct read declines.
    if (dc_only && !cmyk && !failure.cut_short) {
        if (cairo_surface_t* eighth = decode_dc_eighth(
                info, bytes_view(info.src->next_input_byte, info.src->bytes_in_buffer))) {
            jpeg_destroy_decompress(&info);
            return eighth;
        }
    }
    jpeg_start_decompress(&info);
    if (dc_only) {
        for (;;) {
            const int got = jpeg_consume_input(&info);
            if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED) break;
            if (got == JPEG_SCAN_COMPLETED && every_dc_read(info)) break;
        }
        jpeg_start_output(&info, info.input_scan_number);
    }
    failure.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(info.output_width),
                                                 int(info.output_height));
    if (cairo_surface_status(failure.surface) != CAIRO_STATUS_SUCCESS)
        on_jpeg_error(reinterpret_cast<j_common_ptr>(&info));
    cairo_surface_flush(failure.surface);
    unsigned char* dst = cairo_image_surface_get_data(failure.surface);
    const int stride = cairo_image_surface_get_stride(failure.surface);
    const bool inverted = info.saw_Adobe_marker;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = dst + std::size_t(info.output_scanline) * stride;
        jpeg_read_scanlines(&info, &row, 1);
        if (!cmyk) continue;
        // Four bytes a pixel either way: convert in place.
        auto* out = reinterpret_cast<std::uint32_t*>(row);
        for (JDIMENSION x = 0; x < info.output_width; ++x) {
            std::uint32_t c = row[x * 4], m = row[x * 4 + 1], y = row[x * 4 + 2],
                          k = row[x * 4 + 3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            out[x] = 0xFF000000u | ((c * k / 255) << 16) | ((m * k / 255) << 8) | (y * k / 255);
        }
    }
    // The scans left unread hold nothing the picture shows.
    if (!dc_only) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    cairo_surface_mark_dirty(failure.surface);
    if (failure.cut_short) {
        cairo_surface_destroy(failure.surface);
        return nullptr;
    }
    return failure.surface;
}

// Premultiplied native-endian ARGB, the layout of a Cairo image surface.
cairo_surface_t* surface_from(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (alpha ? 4 : 3)) return nullptr;
    const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int dst_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const guint8* in = src + std::size_t(y) * src_stride;
        auto* out = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * dst_stride);
        for (int x = 0; x < w; ++x, in += channels) {
            std::uint32_t a = alpha ? in[3] : 255;
            auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            out[x] = (a << 24) | (premultiply(in[0]) << 16) | (premultiply(in[1]) << 8) |
                     premultiply(in[2]);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace

std::optional<image_probe> probe_image(bytes_view b) {
    if (starts_with(b, "\x89PNG\r\n\x1a\n")) return probe_png(b);
    if (starts_with(b, "\xFF\xD8\xFF")) return probe_jpeg(b);
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return probe_gif(b);
    if (starts_with(b, "BM")) return probe_bmp(b);
    return std::nullopt;
}

std::optional<image_probe> probe_image(std::string_view bytes) {
    return probe_image(
        bytes_view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const image> decode_image(bytes_view bytes, double scale,
                                          const image_limits& limits, int min_side) {
    if (bytes.size() > limits.max_bytes || !(scale > 0.0)) return nullptr;
    auto probe = probe_image(bytes);
    if (!probe) return nullptr;
    const bool scaled_jpeg = probe->format == image_format::jpeg && min_side > 0;
    if (scaled_jpeg ? !limits.allows_scaled_source(probe->width, probe->height)
                    : !limits.allows(probe->width, probe->height))
        return nullptr;
    if (probe->format == image_format::png && !png_complete(bytes)) return nullptr;
    if (probe->format == image_format::jpeg) {
        if (!jpeg_complete(bytes) || jpeg_scans(bytes) > kMaxJpegScans) return nullptr;
        cairo_surface_t* surface = decode_jpeg(bytes, limits, min_side);
        return surface ? image::adopt(surface, scale) : nullptr;
    }

    // The loader is fixed to the sniffed format: gdk-pixbuf's own sniffing
    // could hand the bytes to a vector or exotic loader.
    std::unique_ptr<GdkPixbufLoader, loader_unref> loader(
        gdk_pixbuf_loader_new_with_type(loader_type(probe->format), nullptr));
    if (!loader) return nullptr;
    size_guard guard{&limits};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &guard);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &guard);
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + at,
                                     std::min(chunk, bytes.size() - at), nullptr) ||
            guard.refused)
            return nullptr;
    }
    GError* error = nullptr;
    bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    if (error) g_error_free(error);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // A loader fills rows its data never reached with grey and calls it done.
    if (!closed || guard.refused || !pixbuf ||
        !limits.allows(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)) ||
        guard.rows < gdk_pixbuf_get_height(pixbuf))
        return nullptr;
    return image::adopt(surface_from(pixbuf), scale);
}

std::shared_ptr<const image> decode_image(std::string_view bytes, double scale,
                                          const image_limits& limits, int min_side) {
    return decode_image(
        bytes_view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), scale,
        limits, min_side);
}

std::optional<std::vector<std::uint8_t>> encode_png(const image& picture) {
    std::vector<std::uint8_t> out;
    auto status = cairo_surface_write_to_png_stream(
        picture.surface(),
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* sink = static_cast<std::vector<std::uint8_t>*>(closure);
            sink->insert(sink->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    if (status != CAIRO_STATUS_SUCCESS || out.empty()) return std::nullopt;
    return out;
}

}  // namespace platform
