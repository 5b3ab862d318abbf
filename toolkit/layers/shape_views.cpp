/*
 * Draws two shapes with cairo: a stroked rounded outline and a vertical gradient over the whole
 * area. The setters store their values and ask for a redraw, and draw later reads what they
 * stored.
 */
#include "toolkit/layers/shape_views.h"

#include <algorithm>
#include <cmath>

namespace {

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // A radius beyond half the shorter side would make the corner arcs overlap, and a negative one
    // can arrive from draw: corner radius 0 with a 4-point line gives -2, which becomes 0 and so
    // square corners.
    r = std::clamp(r, 0.0, std::min(w, h) / 2);
    // Starts afresh, so no line is drawn from an earlier current point; cairo_arc then joins each
    // corner to the one before with a straight edge.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

void LMNBorderView::set_border(double width, const platform::color& c) {
    width_ = width;
    color_ = c;
    set_needs_display();
}

void LMNBorderView::draw(cairo_t* cr, const platform::size& area) const {
    // Cairo centres a stroke on its path, so the path is inset by half the width. A 2-point line
    // on a 100 by 50 area follows a 98 by 48 rectangle from (1, 1), and its outer edge meets the
    // bounds.
    const double half = width_ / 2;
    rounded_rect(cr, half, half, area.width - width_, area.height - width_, corner_radius() - half);
    cairo_set_source_rgba(cr, color_.red, color_.green, color_.blue, color_.alpha);
    cairo_set_line_width(cr, width_);
    cairo_stroke(cr);
}

void LMNGradientView::set_colors(const platform::color& top, const platform::color& bottom) {
    top_ = top;
    bottom_ = bottom;
    set_needs_display();
}

void LMNGradientView::set_locations(double top_location, double bottom_location) {
    top_location_ = top_location;
    bottom_location_ = bottom_location;
    set_needs_display();
}

void LMNGradientView::draw(cairo_t* cr, const platform::size& area) const {
    // The pattern runs from y = 0 to the full height, which is what makes the stop locations
    // fractions of the height.
    cairo_pattern_t* pattern = cairo_pattern_create_linear(0, 0, 0, area.height);
    cairo_pattern_add_color_stop_rgba(pattern, top_location_, top_.red, top_.green, top_.blue,
                                      top_.alpha);
    cairo_pattern_add_color_stop_rgba(pattern, bottom_location_, bottom_.red, bottom_.green,
                                      bottom_.blue, bottom_.alpha);
    cairo_rectangle(cr, 0, 0, area.width, area.height);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
    // The context holds its own reference to the source, so this only gives up ours.
    cairo_pattern_destroy(pattern);
}
