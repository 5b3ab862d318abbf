// A picture made smaller by averaging, for each new pixel, the old pixels
// its square covers, each by the part of it covered. Cairo's GOOD filter
// does the same for a reduction, through pixman's general convolution,
// which costs several times more.
#pragma once

#include <cairo.h>

namespace platform {

// A new ARGB32 surface of `width` × `height` from the ARGB32 image surface
// `source`; none unless both sides shrink by at least a quarter (where the
// GOOD filter is such an average too) or on failure.
cairo_surface_t* shrunk_surface(cairo_surface_t* source, int width, int height);

}  // namespace platform
