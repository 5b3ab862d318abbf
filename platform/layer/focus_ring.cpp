#include "platform/layer/focus_ring.h"

#include "platform/layer/accessibility.h"
#include "platform/layer/layer.h"

namespace platform {

namespace {

// The desktop's usual focus outline: 2 points of its focus blue at half
// strength, inside the item so neighbouring rows do not cover it.
constexpr double ring_width = 2.0;
constexpr double ring_red = 53 / 255.0, ring_green = 132 / 255.0, ring_blue = 228 / 255.0;
constexpr double ring_alpha = 0.5;

// `clip`: the part of the view that masking ancestors leave visible.
std::optional<rect> find_focused(const layer& l, const rect& clip) {
    if (l.hidden() || l.opacity() <= 0.0) return std::nullopt;
    const rect frame{l.convert_to(l.bounds().origin, nullptr), l.bounds().size};
    const rect shown = frame.intersection(clip);
    if (const auto* a = dynamic_cast<const accessible_layer*>(&l)) {
        // Rows kept just outside the view for scrolling are not asked: asking
        // builds their names.
        if (shown.empty()) return std::nullopt;
        if (auto d = a->accessibility(); d && d->focused) return shown;
    }
    const rect inner = l.masks_to_bounds() ? shown : clip;
    if (inner.empty()) return std::nullopt;
    for (const auto& sub : l.sublayers()) {
        if (auto found = find_focused(*sub, inner)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<rect> focused_frame(const layer& root, const rect& view) {
    return find_focused(root, view);
}

rect focus_ring_frame(const layer& root, const rect& view) {
    return focused_frame(root, view).value_or(view);
}

void paint_focus_ring(cairo_t* cr, const rect& frame) {
    if (frame.width() < 2 * ring_width || frame.height() < 2 * ring_width) return;
    cairo_save(cr);
    cairo_set_source_rgba(cr, ring_red, ring_green, ring_blue, ring_alpha);
    cairo_set_line_width(cr, ring_width);
    cairo_rectangle(cr, frame.min_x() + ring_width / 2, frame.min_y() + ring_width / 2,
                    frame.width() - ring_width, frame.height() - ring_width);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace platform
