// JPEG files (progressive unless told) made with libjpeg, for the image decoder's tests and
// benchmarks.
#pragma once

#include <jpeglib.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kova_test {

enum class jpeg_colour { grey, rgb };
// libjpeg's standard progression, or (grey only) one scan for the DC and one
// for each of the 63 AC coefficients, or no progression: one sequential scan,
// as most cameras write.
enum class jpeg_scans { standard, one_per_coefficient, sequential };

// The layout of a JPEG made for a test.
struct jpeg_layout {
    int width = 64;
    int height = 64;
    jpeg_colour colour = jpeg_colour::rgb;
    int quality = 75;
    jpeg_scans scans = jpeg_scans::standard;
    // Colour at full resolution instead of halved both ways.
    bool full_chroma = false;
    // A restart marker every this many MCUs (none with 0).
    unsigned restart_interval = 0;
};

// A JPEG, progressive unless its scans say otherwise, whose samples are
// `sample(x, y, component)`.
template <typename Sample>
std::string progressive_jpeg(const jpeg_layout& layout, Sample sample) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    const int components = layout.colour == jpeg_colour::grey ? 1 : 3;
    info.image_width = JDIMENSION(layout.width);
    info.image_height = JDIMENSION(layout.height);
    info.input_components = components;
    info.in_color_space = layout.colour == jpeg_colour::grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, layout.quality, TRUE);
    if (layout.full_chroma && components == 3) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    info.restart_interval = layout.restart_interval;
    std::vector<jpeg_scan_info> scan_list(64);
    if (layout.scans == jpeg_scans::one_per_coefficient) {
        for (int k = 0; k < 64; ++k) scan_list[k] = {1, {0, 0, 0, 0}, k, k, 0, 0};
        info.scan_info = scan_list.data();
        info.num_scans = 64;
    } else if (layout.scans == jpeg_scans::standard) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(layout.width) * std::size_t(components));
    while (info.next_scanline < info.image_height) {
        const int y = int(info.next_scanline);
        for (int x = 0; x < layout.width; ++x)
            for (int c = 0; c < components; ++c)
                row[std::size_t(x * components + c)] = static_cast<unsigned char>(sample(x, y, c));
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// A side × side progressive JPEG whose samples are `sample(x, y, component)`.
template <typename Sample>
std::string progressive_jpeg(int side, jpeg_colour colour, Sample sample, int quality = 75,
                             jpeg_scans scans = jpeg_scans::standard) {
    return progressive_jpeg(jpeg_layout{side, side, colour, quality, scans}, sample);
}

}  // namespace kova_test
