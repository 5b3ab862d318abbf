// The eighth of a progressive JPEG read from its first scan alone, without
// libjpeg's whole-picture coefficient buffer (tens of megabytes for a large
// photo, zeroed on every decode). Only the image decoder uses it.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include <jpeglib.h>

namespace platform {

// The 1/8-scale picture, pixel for pixel as libjpeg makes it from the DC
// coefficients, as premultiplied native-endian ARGB. `info` has read the
// header up to the first scan; `entropy` is the data that follows it. Gives
// none for anything out of the ordinary (a first scan without every
// component's DC, a colour space other than grey or YCbCr, data cut short
// or corrupt, a missing restart marker): the caller then decodes through
// libjpeg, which refuses what must be refused.
cairo_surface_t* decode_dc_eighth(const jpeg_decompress_struct& info,
                                  std::span<const std::uint8_t> entropy);

}  // namespace platform
