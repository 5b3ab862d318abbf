// Paints a layer tree with Cairo. The caller's context maps root points to
// device pixels through `scale`. Only the given areas (root points) are
// cleared and repainted; layers outside them are culled in doubles before any
// Cairo call, as Cairo's fixed-point device range (about ±8 M pixels) is
// shorter than a long list. Each layer draws inside a save/restore guard;
// text and images are drawn once into per-layer surfaces at the device scale
// and composited afterwards.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/layer/geometry.h"
#include "platform/layer/layer.h"

namespace platform {

class renderer {
  public:
    static void paint(cairo_t* cr, layer& root, const std::vector<rect>& areas, double scale);

  private:
    struct state;
    // (ox, oy): where the superlayer's coordinate origin lies in device pixels.
    static void paint_layer(state& st, layer& l, double ox, double oy, const rect& clip);
    static void draw_cached(state& st, const layer& l, const presented_values& pv, double x,
                            double y);
};

}  // namespace platform
