// Plane geometry of the layer engine, in points (doubles), y growing down.
// A rect with a negative width or height is taken as it is: callers that
// build one from two edges use rect::from_edges, which normalises.
#pragma once

#include <algorithm>
#include <cmath>

namespace platform {

struct point {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const point&) const = default;
    point operator+(point o) const { return {x + o.x, y + o.y}; }
    point operator-(point o) const { return {x - o.x, y - o.y}; }
};

struct size {
    double width = 0.0;
    double height = 0.0;

    bool operator==(const size&) const = default;
};

struct rect {
    point origin;
    struct size size;

    rect() = default;
    rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    rect(point o, struct size s) : origin(o), size(s) {}

    static rect from_edges(double x0, double y0, double x1, double y1) {
        return {std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
    }

    bool operator==(const rect&) const = default;

    double min_x() const { return origin.x; }
    double min_y() const { return origin.y; }
    double max_x() const { return origin.x + size.width; }
    double max_y() const { return origin.y + size.height; }
    double mid_x() const { return origin.x + size.width * 0.5; }
    double mid_y() const { return origin.y + size.height * 0.5; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool empty() const { return !(size.width > 0.0) || !(size.height > 0.0); }

    // Half-open on the far edges, so two abutting rects never both contain a point.
    bool contains(point p) const {
        return p.x >= min_x() && p.x < max_x() && p.y >= min_y() && p.y < max_y();
    }
    bool intersects(const rect& o) const {
        return !empty() && !o.empty() && o.min_x() < max_x() && min_x() < o.max_x() &&
               o.min_y() < max_y() && min_y() < o.max_y();
    }
    rect intersection(const rect& o) const {
        if (!intersects(o)) return {};
        return from_edges(std::max(min_x(), o.min_x()), std::max(min_y(), o.min_y()),
                          std::min(max_x(), o.max_x()), std::min(max_y(), o.max_y()));
    }
    // The smallest rect holding both; an empty operand adds nothing.
    rect union_with(const rect& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        return from_edges(std::min(min_x(), o.min_x()), std::min(min_y(), o.min_y()),
                          std::max(max_x(), o.max_x()), std::max(max_y(), o.max_y()));
    }
    rect offset_by(double dx, double dy) const {
        return {origin.x + dx, origin.y + dy, size.width, size.height};
    }
    rect scaled(double s) const {
        return {origin.x * s, origin.y * s, size.width * s, size.height * s};
    }
    // The smallest rect of whole units holding this one.
    rect integral() const {
        if (empty()) return {};
        return from_edges(std::floor(min_x()), std::floor(min_y()), std::ceil(max_x()),
                          std::ceil(max_y()));
    }
};

}  // namespace platform
