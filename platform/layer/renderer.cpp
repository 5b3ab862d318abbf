/*
 * Clears the dirty areas of a Cairo context and repaints the layer tree inside them. paint() sets
 * the clip in device pixels, then paint_layer() walks the tree depth first: background, content,
 * sublayers, border. Device rectangles are computed in doubles and passed down, while clips,
 * matrices and groups live in Cairo's state and are undone by a guard at each level. draw_cached()
 * keeps a layer's content in a surface stored with the layer.
 */
#include "platform/layer/renderer.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Device coordinates Cairo can take without overflowing its fixed-point form.
constexpr double safe_extent = 4.0e6;
// Larger cached surfaces are not worth their memory; such layers draw directly.
constexpr double max_cached_pixels = 4096.0 * 4096.0;

// Pairs save and restore across early returns. It cannot be copied, since a second restore would
// unbalance Cairo's stack.
class save_guard {
  public:
    explicit save_guard(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
    ~save_guard() { cairo_restore(cr_); }
    save_guard(const save_guard&) = delete;
    save_guard& operator=(const save_guard&) = delete;

  private:
    cairo_t* cr_;
};

bool safe(const rect& r) {
    return std::abs(r.min_x()) < safe_extent && std::abs(r.max_x()) < safe_extent &&
           std::abs(r.min_y()) < safe_extent && std::abs(r.max_y()) < safe_extent;
}

void rounded_rect(cairo_t* cr, const rect& r, double radius) {
    // The radius is held to half the shorter side: 15 on a 40 by 20 rectangle becomes 10.
    radius = std::min({radius, r.width() * 0.5, r.height() * 0.5});
    if (radius <= 0.0) {
        cairo_rectangle(cr, r.min_x(), r.min_y(), r.width(), r.height());
        return;
    }
    const double pi = M_PI;
    // Without a new sub-path Cairo would draw a line from the current point to the first arc. The
    // straight sides come from Cairo joining one arc to the next.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.max_x() - radius, r.min_y() + radius, radius, -pi / 2, 0);
    cairo_arc(cr, r.max_x() - radius, r.max_y() - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.min_x() + radius, r.max_y() - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.min_x() + radius, r.min_y() + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// The shape of a layer (device rect, device radius) cut to the area being
// painted, so no path coordinate leaves Cairo's range.
void shape_path(cairo_t* cr, const rect& shape, double radius, const rect& clip) {
    // A rounded shape is passed whole, as cutting it would move its corners. One that is out of
    // range gets square corners.
    if (radius > 0.0 && safe(shape)) {
        rounded_rect(cr, shape, radius);
    } else {
        rect cut = shape.intersection(clip);
        cairo_rectangle(cr, cut.min_x(), cut.min_y(), cut.width(), cut.height());
    }
}

}  // namespace

struct renderer::state {
    cairo_t* cr;
    double scale;
};

void renderer::paint(cairo_t* cr, layer& root, const std::vector<rect>& areas, double scale) {
    if (areas.empty()) return;
    save_guard guard(cr);
    // The areas are scaled here, so the caller's matrix must not scale them again.
    cairo_identity_matrix(cr);
    rect box;
    for (const auto& a : areas) {
        // Whole-pixel edges keep the clip from covering a pixel partly, which would blend old
        // paint with new.
        rect d = a.scaled(scale).integral();
        if (d.empty()) continue;
        cairo_rectangle(cr, d.min_x(), d.min_y(), d.width(), d.height());
        // The box serves for culling. A layer lying between two areas passes that test, but
        // Cairo's clip still keeps it off the surface.
        box = box.union_with(d);
    }
    if (box.empty()) return;
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    state st{cr, scale};
    paint_layer(st, root, 0.0, 0.0, box);
}

void renderer::paint_layer(state& st, layer& l, double ox, double oy, const rect& area) {
    if (l.hidden()) return;
    auto pv = l.presented();
    // Skips the sublayers too, and keeps the division by the scale below away from zero.
    if (pv.opacity <= 0.0 || pv.transform_scale <= 0.0) return;
    const double s = st.scale;
    // The position is the layer's centre. At scale 2 with ox 0, position 50 and width 20 give a
    // left edge of 80 and a width of 40.
    rect device{ox + (pv.position.x - pv.bounds.size.width * 0.5) * s,
                oy + (pv.position.y - pv.bounds.size.height * 0.5) * s, pv.bounds.size.width * s,
                pv.bounds.size.height * s};
    cairo_t* cr = st.cr;
    save_guard guard(cr);
    // A scaled layer paints unscaled through a matrix about its centre; the
    // area to paint is carried into that unscaled space.
    rect clip = area;
    if (const double k = pv.transform_scale; k != 1.0) {
        const double cx = device.mid_x(), cy = device.mid_y();
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, k, k);
        cairo_translate(cr, -cx, -cy);
        // With centre 100 and k 2, an area of 80..140 becomes 90..120.
        clip = rect{cx + (area.min_x() - cx) / k, cy + (area.min_y() - cy) / k, area.width() / k,
                    area.height() / k};
    }
    const bool own_visible = device.intersects(clip);
    const bool masks = l.masks_to_bounds();
    // Sublayers may reach outside a layer that does not mask, so an unseen layer can be skipped
    // only if it masks or has none.
    if (masks && !own_visible) return;
    if (!own_visible && l.sublayers().empty()) return;
    rect inner_clip = masks ? device.intersection(clip) : clip;

    const double radius = l.corner_radius() * s;
    if (masks) {
        shape_path(cr, device, radius, clip);
        cairo_clip(cr);
    }
    // The layer and its sublayers are blended as one picture. Fading them one by one would let
    // covered layers show through those above.
    const bool group = pv.opacity < 1.0;
    if (group) cairo_push_group(cr);

    if (own_visible) {
        if (pv.background && pv.background->alpha > 0.0) {
            const auto& c = *pv.background;
            cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
            shape_path(cr, device, radius, clip);
            cairo_fill(cr);
        }
        if (l.draws_content() || l.contents())
            draw_cached(st, l, pv, device.min_x(), device.min_y());
    }
    // The bounds origin scrolls the sublayers: an origin y of 30 at scale 2 moves them up 60
    // pixels.
    const double cx = device.min_x() - pv.bounds.origin.x * s;
    const double cy = device.min_y() - pv.bounds.origin.y * s;
    for (const auto& child : l.sublayers()) paint_layer(st, *child, cx, cy, inner_clip);

    // Drawn after the sublayers, so the border lies on top of them. The path is not cut to the
    // area, hence the range check.
    if (const double w = l.border_width() * s;
        own_visible && w > 0.0 && l.border_color().alpha > 0.0 && safe(device)) {
        // Stroked along a path half the width inside, so the whole line lies
        // within the bounds and survives a mask to them.
        const auto& c = l.border_color();
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_set_line_width(cr, w);
        const rect line{device.min_x() + w / 2, device.min_y() + w / 2, device.width() - w,
                        device.height() - w};
        // A corner radius of 8 with a width of 2 is stroked at 7, so the line's outer edge curves
        // at 8.
        if (radius > 0.0)
            rounded_rect(cr, line, std::max(0.0, radius - w / 2));
        else
            cairo_rectangle(cr, line.min_x(), line.min_y(), line.width(), line.height());
        cairo_stroke(cr);
    }

    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, pv.opacity);
    }
}

void renderer::draw_cached(state& st, const layer& l, const presented_values& pv, double x,
                           double y) {
    cairo_t* cr = st.cr;
    const double s = st.scale;
    const size area = pv.bounds.size;
    const double pw = std::ceil(area.width * s), ph = std::ceil(area.height * s);
    if (pw <= 0.0 || ph <= 0.0 || !safe(rect{x, y, pw, ph})) return;
    // A layer that draws its own content takes precedence over its picture.
    const image* contents = l.draws_content() ? nullptr : l.contents().get();

    auto draw_into = [&](cairo_t* target) {
        if (contents) {
            // Stretches the picture to fill the layer. The scale must be set before the source,
            // because Cairo fixes a source to the matrix in force when it is set.
            cairo_scale(target, pw / contents->pixel_width(), ph / contents->pixel_height());
            cairo_set_source_surface(target, contents->surface(), 0, 0);
            cairo_pattern_set_filter(cairo_get_source(target), CAIRO_FILTER_GOOD);
            // Scaling samples past the edge pixels: repeat them, never fade to clear.
            cairo_pattern_set_extend(cairo_get_source(target), CAIRO_EXTEND_PAD);
            cairo_paint(target);
        } else {
            cairo_scale(target, s, s);
            l.draw(target, area);
        }
    };

    // Whole device pixels keep cached text and images crisp.
    const double px = std::round(x), py = std::round(y);
    if (pw * ph > max_cached_pixels) {
        save_guard guard(cr);
        cairo_translate(cr, px, py);
        // Gives direct drawing the same limits a surface would. Without it a padded picture would
        // spread over the whole outer clip.
        cairo_rectangle(cr, 0, 0, pw, ph);
        cairo_clip(cr);
        draw_into(cr);
        return;
    }
    // Position, opacity and transform scale are not part of the key, so moving, fading or zooming
    // a layer reuses its surface.
    auto& cache = l.cache_;
    // The generation, not the picture's address, tells a new picture: a freed
    // picture's memory may hold the next one before this frame.
    if (!cache.surface || cache.generation != l.display_generation_ || !(cache.area == area) ||
        cache.scale != s) {
        cache.reset();
        cache.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pw), int(ph));
        cairo_t* target = cairo_create(cache.surface);
        draw_into(target);
        cairo_destroy(target);
        cache.generation = l.display_generation_;
        cache.area = area;
        cache.scale = s;
    }
    cairo_set_source_surface(cr, cache.surface, px, py);
    cairo_paint(cr);
}

}  // namespace platform
