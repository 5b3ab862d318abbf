#include "platform/image/jpeg_dc.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

namespace {

// The entropy-coded bits, with 0xFF 0x00 read as 0xFF. At a marker (or the
// end) zeros are fed, and reading any of them marks the data as cut short.
class bit_reader {
  public:
    explicit bit_reader(std::span<const std::uint8_t> data)
        : at_(data.data()), end_(data.data() + data.size()) {}

    // At least 32 bits buffered: enough for any one DC difference.
    void fill() {
        if (count_ >= 32) return;
        // Four plain bytes at once, the usual case; a 0xFF among them takes
        // the byte-wise way, which reads stuffing and markers.
        if (!at_marker_ && end_ - at_ >= 4) {
            std::uint32_t word;
            std::memcpy(&word, at_, 4);
            if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                word = __builtin_bswap32(word);
#endif
                buffer_ |= std::uint64_t(word) << (32 - count_);
                count_ += 32;
                at_ += 4;
                return;
            }
        }
        while (count_ <= 56) {
            std::uint8_t byte = 0;
            if (!at_marker_ && at_ < end_) {
                if (*at_ != 0xFF) {
                    byte = *at_++;
                } else if (at_ + 1 < end_ && at_[1] == 0x00) {
                    byte = 0xFF;
                    at_ += 2;
                } else {
                    at_marker_ = true;
                    padding_ += 8;
                }
            } else {
                padding_ += 8;
            }
            buffer_ |= std::uint64_t(byte) << (56 - count_);
            count_ += 8;
        }
    }
    // The next `n` bits (1 to 16) without taking them.
    std::uint32_t peek(int n) const {
        return std::uint32_t(buffer_ >> (64 - n));
    }
    void skip(int n) {
        buffer_ <<= n;
        count_ -= n;
        if (count_ < padding_) cut_short_ = true;
    }
    std::uint32_t take(int n) {
        const std::uint32_t bits = peek(n);
        skip(n);
        return bits;
    }
    bool cut_short() const {
        return cut_short_;
    }

    // Past the restart marker `number` (0 to 7), which must come next after
    // the bits left of the current byte; the bits start afresh.
    bool restart(int number) {
        fill();
        if (!at_marker_ || count_ - padding_ >= 8) return false;
        // A marker may be preceded by any number of fill bytes.
        while (at_ + 1 < end_ && at_[1] == 0xFF) ++at_;
        if (at_ + 1 >= end_ || at_[1] != 0xD0 + number) return false;
        at_ += 2;
        at_marker_ = false;
        buffer_ = 0;
        count_ = padding_ = 0;
        return true;
    }

  private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    int count_ = 0;
    // How many of the buffered bits are zeros fed after the data.
    int padding_ = 0;
    bool at_marker_ = false;
    bool cut_short_ = false;
};

// The DC difference's value from its size category and extra bits.
int extend(std::uint32_t bits, int size) {
    return bits < (1u << (size - 1)) ? int(bits) - (1 << size) + 1 : int(bits);
}

constexpr int kLookahead = 11;

// A DC Huffman table. One look-up at the next kLookahead bits gives the
// code's length and, when its extra bits fit as well, the whole difference
// (as libjpeg's fast path does); longer codes go by the canonical code's
// limits.
class dc_table {
  public:
    bool build(const JHUFF_TBL& table) {
        int code = 0, index = 0;
        lookup_.fill({});
        for (int length = 1; length <= 16; ++length) {
            const int count = table.bits[length];
            if (index + count > 256) return false;
            offset_[length] = index - code;
            max_code_[length] = count ? code + count - 1 : -1;
            for (int i = 0; i < count; ++i, ++code, ++index) {
                const int size = table.huffval[index];
                // A DC difference has at most 15 bits.
                if (size > 15) return false;
                values_[std::size_t(index)] = std::uint8_t(size);
                if (length <= kLookahead) fill_lookup(code, length, size);
            }
            // The code of all ones is never used.
            if (code >= 1 << length) return false;
            code <<= 1;
        }
        return true;
    }
    // The next difference; false for a code no table holds. `bits` holds at
    // least 32 bits.
    bool decode(bit_reader& bits, int& difference) const {
        const hit found = lookup_[bits.peek(kLookahead)];
        if (found.length) {
            bits.skip(found.length);
            difference = found.extra ? extend(bits.take(found.extra), found.extra) : found.value;
            return true;
        }
        for (int length = kLookahead + 1; length <= 16; ++length) {
            const int code = int(bits.peek(length));
            if (code <= max_code_[length]) {
                bits.skip(length);
                const int size = values_[std::size_t(offset_[length] + code)];
                difference = size ? extend(bits.take(size), size) : 0;
                return true;
            }
        }
        return false;
    }

  private:
    // Bits to take, extra bits still to read after them (none when `value`
    // is the difference); a length of 0 is a code longer than the look-up.
    struct hit {
        std::uint8_t length = 0;
        std::uint8_t extra = 0;
        std::int16_t value = 0;
    };

    void fill_lookup(int code, int length, int size) {
        const int free = kLookahead - length;
        for (int rest = 0; rest < 1 << free; ++rest) {
            hit& h = lookup_[std::size_t(code << free | rest)];
            if (length + size <= kLookahead) {
                const auto bits = std::uint32_t(rest >> (free - size)) & ((1u << size) - 1);
                h = {std::uint8_t(length + size), 0, std::int16_t(size ? extend(bits, size) : 0)};
            } else {
                h = {std::uint8_t(length), std::uint8_t(size), 0};
            }
        }
    }

    std::array<hit, 1 << kLookahead> lookup_{};
    std::array<int, 17> max_code_{};
    std::array<int, 17> offset_{};
    std::array<std::uint8_t, 256> values_{};
};

// libjpeg's post-IDCT range table, indexed by a sample less 128 (its ten low
// bits): it saturates near the range and wraps far outside it.
struct range_table {
    std::array<std::uint8_t, 1024> samples;
    range_table() {
        for (int index = 0; index < 1024; ++index)
            samples[std::size_t(index)] = std::uint8_t(index < 128   ? index + 128
                                                       : index < 512 ? 255
                                                       : index < 896 ? 0
                                                                     : index - 896);
    }
};

// libjpeg's sample after its 1x1 inverse DCT: the dequantised DC rounded to
// an eighth, centred on 128.
std::uint8_t dc_sample(const range_table& range, std::int16_t coefficient, int quant) {
    return range.samples[std::size_t(((coefficient * quant + 4) >> 3) & 1023)];
}

// A luma sample plus a colour offset (-227 to 226), held to 0..255.
struct clamp_table {
    static constexpr int kBelow = 256;
    std::array<std::uint8_t, 768> samples;
    clamp_table() {
        for (int i = 0; i < 768; ++i)
            samples[std::size_t(i)] = std::uint8_t(std::min(255, std::max(0, i - kBelow)));
    }
    std::uint32_t operator()(int value) const { return samples[std::size_t(value + kBelow)]; }
};

// libjpeg's YCbCr to RGB in fixed point (16 fraction bits), so the colours
// are the ones its own conversion gives.
struct ycc_tables {
    std::array<int, 256> cr_r, cb_b, cr_g, cb_g;
    ycc_tables() {
        constexpr int bits = 16;
        constexpr long half = 1L << (bits - 1);
        auto fix = [](double x) { return long(x * (1L << bits) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const long x = i - 128;
            cr_r[std::size_t(i)] = int((fix(1.40200) * x + half) >> bits);
            cb_b[std::size_t(i)] = int((fix(1.77200) * x + half) >> bits);
            cr_g[std::size_t(i)] = int(-fix(0.71414) * x);
            cb_g[std::size_t(i)] = int(-fix(0.34414) * x + half);
        }
    }
};

// Eight pixels' samples or colour offsets, one a lane.
typedef std::uint8_t eight_bytes __attribute__((vector_size(8)));
typedef std::int16_t eight_offsets __attribute__((vector_size(16)));
typedef std::uint32_t eight_pixels __attribute__((vector_size(32)));

eight_offsets eight_at(const std::vector<std::int16_t>& offsets, int x) {
    eight_offsets lanes;
    std::memcpy(&lanes, offsets.data() + x, sizeof lanes);
    return lanes;
}

// Eight opaque pixels from their channels, each held to 0..255.
void out_eight(std::uint32_t* out, eight_offsets red, eight_offsets green, eight_offsets blue) {
    const eight_offsets zero{}, full = zero + 255;
    auto held = [&](eight_offsets v) {
        v = v < zero ? zero : v;
        return v > full ? full : v;
    };
    const eight_pixels pixels = 0xFF000000u |
                                __builtin_convertvector(held(red), eight_pixels) << 16 |
                                __builtin_convertvector(held(green), eight_pixels) << 8 |
                                __builtin_convertvector(held(blue), eight_pixels);
    std::memcpy(out, &pixels, sizeof pixels);
}

struct plane {
    const JHUFF_TBL* huffman = nullptr;
    int quant = 0;
    int h = 1, v = 1;
    int step_x = 1, step_y = 1;  // output pixels per sample
    int width = 0, height = 0;   // in blocks, whole MCUs
    int predictor = 0;
    dc_table table;
    std::vector<std::uint8_t> samples;
};

int ceil_div(long a, long b) {
    return int((a + b - 1) / b);
}

}  // namespace

cairo_surface_t* decode_dc_eighth(const jpeg_decompress_struct& info,
                                  std::span<const std::uint8_t> entropy) {
    const int components = info.num_components;
    const bool grey = components == 1 && info.jpeg_color_space == JCS_GRAYSCALE;
    const bool ycc = components == 3 && info.jpeg_color_space == JCS_YCbCr;
    if (!info.progressive_mode || info.data_precision != 8 || !(grey || ycc) ||
        info.comps_in_scan != components || info.Ss != 0 || info.Se != 0 || info.Ah != 0 ||
        info.Al > 13)
        return nullptr;
    const int max_h = info.max_h_samp_factor, max_v = info.max_v_samp_factor;
    const int width = int(info.image_width), height = int(info.image_height);
    const int mcus_x = components == 1 ? ceil_div(width, 8) : ceil_div(width, 8L * max_h);
    const int mcus_y = components == 1 ? ceil_div(height, 8) : ceil_div(height, 8L * max_v);

    std::vector<plane> planes(static_cast<std::size_t>(components));
    std::vector<plane*> order;
    for (int i = 0; i < components; ++i) {
        const jpeg_component_info* component = info.cur_comp_info[i];
        const auto index = component - info.comp_info;
        if (index < 0 || index >= components) return nullptr;
        plane& p = planes[std::size_t(index)];
        // Each component once.
        if (!p.samples.empty()) return nullptr;
        const int q = component->quant_tbl_no, d = component->dc_tbl_no;
        if (q < 0 || q >= NUM_QUANT_TBLS || !info.quant_tbl_ptrs[q] || d < 0 ||
            d >= NUM_HUFF_TBLS || !info.dc_huff_tbl_ptrs[d] ||
            !p.table.build(*info.dc_huff_tbl_ptrs[d]))
            return nullptr;
        // libjpeg multiplies by the table's entry as a 16-bit signed value.
        p.quant = std::int16_t(info.quant_tbl_ptrs[q]->quantval[0]);
        p.h = components == 1 ? 1 : component->h_samp_factor;
        p.v = components == 1 ? 1 : component->v_samp_factor;
        if (p.h < 1 || p.v < 1 || max_h % p.h || max_v % p.v) return nullptr;
        p.step_x = components == 1 ? 1 : max_h / p.h;
        p.step_y = components == 1 ? 1 : max_v / p.v;
        p.width = mcus_x * p.h;
        p.height = mcus_y * p.v;
        p.samples.resize(std::size_t(p.width) * std::size_t(p.height));
        order.push_back(&p);
    }

    // Each MCU's blocks in coding order, by plane and place in its corner.
    struct block {
        plane* p;
        std::size_t offset;
    };
    std::vector<block> blocks;
    for (plane* p : order)
        for (int by = 0; by < p->v; ++by)
            for (int bx = 0; bx < p->h; ++bx)
                blocks.push_back({p, std::size_t(by) * std::size_t(p->width) + std::size_t(bx)});

    static const range_table range;
    bit_reader bits(entropy);
    const unsigned interval = info.restart_interval;
    unsigned until_restart = interval;
    int next_restart = 0;
    const int al = info.Al;
    for (int my = 0; my < mcus_y; ++my) {
        for (int mx = 0; mx < mcus_x; ++mx) {
            if (interval && until_restart == 0) {
                if (!bits.restart(next_restart)) return nullptr;
                next_restart = (next_restart + 1) & 7;
                until_restart = interval;
                for (plane* p : order) p->predictor = 0;
            }
            --until_restart;
            for (const block& b : blocks) {
                plane& p = *b.p;
                bits.fill();
                int difference = 0;
                if (!p.table.decode(bits, difference)) return nullptr;
                const long sum = long(p.predictor) + difference;
                if (sum > INT_MAX || sum < INT_MIN) return nullptr;
                p.predictor = int(sum);
                const auto coefficient = std::int16_t(std::uint32_t(sum) << al);
                const std::size_t corner =
                    std::size_t(my * p.v) * std::size_t(p.width) + std::size_t(mx * p.h);
                p.samples[corner + b.offset] = dc_sample(range, coefficient, p.quant);
            }
        }
    }
    if (bits.cut_short()) return nullptr;

    const int out_w = ceil_div(width, 8), out_h = ceil_div(height, 8);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out_w, out_h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    static const ycc_tables tables;
    static const clamp_table clamp;
    // Each output column's sample in each plane, found once for all rows.
    std::vector<std::vector<std::uint32_t>> columns;
    for (const plane& p : planes) {
        auto& column = columns.emplace_back(std::size_t(out_w));
        for (int x = 0; x < out_w; ++x) column[std::size_t(x)] = std::uint32_t(x / p.step_x);
    }
    std::vector<std::int16_t> to_red(grey ? 0 : std::size_t(out_w)), to_green(to_red.size()),
        to_blue(to_red.size());
    const std::uint8_t *offsets_blue = nullptr, *offsets_red = nullptr;
    for (int y = 0; y < out_h; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        auto row = [&](const plane& p) {
            return p.samples.data() + std::size_t(y / p.step_y) * std::size_t(p.width);
        };
        if (grey) {
            const std::uint8_t* luma = row(planes[0]);
            for (int x = 0; x < out_w; ++x)
                out[x] = 0xFF000000u | std::uint32_t(luma[x]) * 0x010101u;
            continue;
        }
        // Each column's colour offsets, found again only when a colour row
        // changes (every other row where colour is halved).
        const std::uint8_t *blue = row(planes[1]), *red = row(planes[2]);
        if (blue != offsets_blue || red != offsets_red) {
            offsets_blue = blue;
            offsets_red = red;
            for (int x = 0; x < out_w; ++x) {
                const std::size_t cb = blue[columns[1][std::size_t(x)]];
                const std::size_t cr = red[columns[2][std::size_t(x)]];
                to_red[std::size_t(x)] = std::int16_t(tables.cr_r[cr]);
                to_green[std::size_t(x)] = std::int16_t((tables.cb_g[cb] + tables.cr_g[cr]) >> 16);
                to_blue[std::size_t(x)] = std::int16_t(tables.cb_b[cb]);
            }
        }
        const std::uint8_t* luma = row(planes[0]);
        int x = 0;
        // Eight pixels at a time where luma is at full resolution.
        if (planes[0].step_x == 1) {
            for (; x + 8 <= out_w; x += 8) {
                eight_bytes luma8;
                std::memcpy(&luma8, luma + x, sizeof luma8);
                const eight_offsets l = __builtin_convertvector(luma8, eight_offsets);
                out_eight(out + x, l + eight_at(to_red, x), l + eight_at(to_green, x),
                          l + eight_at(to_blue, x));
            }
        }
        const std::uint32_t* at_luma = columns[0].data();
        for (; x < out_w; ++x) {
            const int l = luma[at_luma[x]];
            const std::size_t i = std::size_t(x);
            out[x] = 0xFF000000u | clamp(l + to_red[i]) << 16 | clamp(l + to_green[i]) << 8 |
                     clamp(l + to_blue[i]);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace platform
