// The ring that shows a keyboard user where the keys go inside a drawn tree.
// The tree is painted into one picture, so GTK's own focus outline can only
// go around the whole widget; this one goes around the item the keys move
// (a list's lead row), or around the whole view when the keys go to the tree
// itself. The widget showing the tree draws it over the picture while it
// holds the keyboard focus and the window shows focus (after keyboard use).
#pragma once

#include <cairo.h>

#include <optional>

#include "platform/layer/geometry.h"

namespace platform {

class layer;

// The frame, in the root's coordinates and clipped to `view`, of the first
// accessible layer in view described as focused (accessibility.h); none when
// no such layer is in view.
std::optional<rect> focused_frame(const layer& root, const rect& view);

// Where the ring goes: the focused item's frame, or else the whole view.
rect focus_ring_frame(const layer& root, const rect& view);

// Strokes the ring just inside `frame` (points, the context's user space).
void paint_focus_ring(cairo_t* cr, const rect& frame);

}  // namespace platform
