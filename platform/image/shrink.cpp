#include "platform/image/shrink.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace platform {

namespace {

// Each new pixel's run of old pixels along one side and their weights, which
// add up to exactly 1 << kWeightBits.
constexpr int kWeightBits = 16;

struct footprint {
    int first = 0;
    int count = 0;
    int weights = 0;  // index of the first weight
};

struct axis {
    std::vector<footprint> spans;
    std::vector<std::uint32_t> weights;
};

axis coverage(int from, int to) {
    axis a;
    a.spans.resize(std::size_t(to));
    const double ratio = double(from) / to;
    for (int i = 0; i < to; ++i) {
        const double begin = i * ratio, end = (i + 1) * ratio;
        const int first = int(std::floor(begin));
        const int last = std::min(from, int(std::ceil(end)));
        footprint& span = a.spans[std::size_t(i)];
        span.first = first;
        span.count = last - first;
        span.weights = int(a.weights.size());
        // Weights rounded so that they sum to one exactly: each takes what
        // the running total says is its share.
        std::uint32_t given = 0;
        for (int j = first; j < last; ++j) {
            const double upto = (std::min(end, j + 1.0) - begin) / ratio;
            const auto total = j + 1 == last
                                   ? std::uint32_t(1) << kWeightBits
                                   : std::uint32_t(std::lround(upto * (1 << kWeightBits)));
            a.weights.push_back(total - given);
            given = total;
        }
    }
    return a;
}

// A pixel's four channels spread over two words, two channels of 32 bits in
// each (green and alpha, blue and red), so that one multiplication weighs
// two channels.
struct wide {
    std::uint64_t ag = 0, rb = 0;
};

}  // namespace

cairo_surface_t* shrunk_surface(cairo_surface_t* source, int width, int height) {
    if (cairo_surface_get_type(source) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(source) != CAIRO_FORMAT_ARGB32)
        return nullptr;
    const int from_w = cairo_image_surface_get_width(source);
    const int from_h = cairo_image_surface_get_height(source);
    if (width <= 0 || height <= 0 || width * 4 > from_w * 3 || height * 4 > from_h * 3)
        return nullptr;
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(target);
        return nullptr;
    }
    cairo_surface_flush(source);
    const unsigned char* in = cairo_image_surface_get_data(source);
    const int in_stride = cairo_image_surface_get_stride(source);
    unsigned char* out = cairo_image_surface_get_data(target);
    const int out_stride = cairo_image_surface_get_stride(target);

    const axis across = coverage(from_w, width), down = coverage(from_h, height);
    constexpr std::uint64_t low = 0x000000FF000000FFull;
    // Each new row is first the average of its old rows, kept to 16 bits a
    // channel so that the second pass cannot overflow 32 bits a channel.
    std::vector<wide> column_sums(static_cast<std::size_t>(from_w));
    for (int y = 0; y < height; ++y) {
        const footprint& rows = down.spans[std::size_t(y)];
        const std::uint32_t* row_weight = down.weights.data() + rows.weights;
        for (int x = 0; x < from_w; ++x) {
            std::uint64_t ag = 0, rb = 0;
            const unsigned char* at =
                in + std::size_t(rows.first) * std::size_t(in_stride) + std::size_t(x) * 4;
            for (int k = 0; k < rows.count; ++k, at += in_stride) {
                const std::uint64_t pixel = *reinterpret_cast<const std::uint32_t*>(at);
                ag += ((pixel >> 8 & 0xFF) | (pixel & 0xFF000000u) << 8) * row_weight[k];
                rb += ((pixel & 0xFF) | (pixel & 0xFF0000u) << 16) * row_weight[k];
            }
            constexpr std::uint64_t half = 0x0000008000000080ull;
            column_sums[std::size_t(x)] = {(ag + half) >> 8 & 0x0000FFFF0000FFFFull,
                                           (rb + half) >> 8 & 0x0000FFFF0000FFFFull};
        }
        auto* row =
            reinterpret_cast<std::uint32_t*>(out + std::size_t(y) * std::size_t(out_stride));
        for (int x = 0; x < width; ++x) {
            const footprint& columns = across.spans[std::size_t(x)];
            const std::uint32_t* weight = across.weights.data() + columns.weights;
            const wide* sum = column_sums.data() + columns.first;
            std::uint64_t ag = 0, rb = 0;
            for (int k = 0; k < columns.count; ++k) {
                ag += sum[k].ag * weight[k];
                rb += sum[k].rb * weight[k];
            }
            constexpr std::uint64_t half = 0x0080000000800000ull;
            ag = (ag + half) >> 24 & low;
            rb = (rb + half) >> 24 & low;
            row[x] = std::uint32_t((ag >> 32) << 24 | (rb >> 32) << 16 | ag << 8 | rb);
        }
    }
    cairo_surface_mark_dirty(target);
    return target;
}

}  // namespace platform
