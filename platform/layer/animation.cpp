/*
 * Supplies the two stateless calculations an animation step needs. timing_curve_value turns a time
 * fraction into progress, through the spring formula or by solving a cubic Bézier curve, and
 * interpolate applies a fraction to each component of a value. Neither interpolate nor lerp clamps
 * the fraction, so a spring's overshoot carries through to the property.
 */
#include "platform/layer/animation.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

struct bezier {
    double x1, y1, x2, y2;
};

bezier control_points(timing_curve curve) {
    switch (curve) {
        case timing_curve::linear:
            return {0.0, 0.0, 1.0, 1.0};
        case timing_curve::ease_in:
            return {0.42, 0.0, 1.0, 1.0};
        case timing_curve::ease_out:
            return {0.0, 0.0, 0.58, 1.0};
        case timing_curve::ease_in_out:
            return {0.42, 0.0, 0.58, 1.0};
        // Only standard gets its points from below the switch in practice; timing_curve_value
        // answers spring before it asks for control points.
        case timing_curve::standard:
        case timing_curve::spring:
            break;
    }
    return {0.25, 0.1, 0.25, 1.0};
}

double cubic(double a, double b, double t) {
    // One coordinate of the curve from (0,0) to (1,1) with control values a, b.
    double u = 1.0 - t;
    return 3.0 * u * u * t * a + 3.0 * u * t * t * b + t * t * t;
}

// The spring's way from 0 to 1 after `seconds`: an underdamped oscillator
// (natural frequency 10, damping ratio 0.5) starting at rest.
double spring_progress(double seconds) {
    constexpr double omega = 10.0, zeta = 0.5;
    const double decay = zeta * omega;
    const double omega_d = omega * std::sqrt(1.0 - zeta * zeta);
    // At 0 seconds the exponential and the cosine are 1 and the sine is 0, so progress starts at
    // 0. With decay 5 and omega_d about 8.66, the peak comes after about 0.36 seconds at roughly
    // 1.16.
    return 1.0 - std::exp(-decay * seconds) *
                     (std::cos(omega_d * seconds) + decay / omega_d * std::sin(omega_d * seconds));
}

double lerp(double a, double b, double p) {
    return a + (b - a) * p;
}

}  // namespace

double timing_curve_value(timing_curve curve, double t) {
    // The ends are returned exactly. This matters for the spring, whose formula gives only about
    // 0.9994 at 1.5 seconds.
    if (t <= 0.0) return 0.0;
    if (t >= 1.0) return 1.0;
    if (curve == timing_curve::linear) return t;
    if (curve == timing_curve::spring) return spring_progress(t * spring_settling_duration);
    auto c = control_points(curve);
    // x(s) is monotonic on [0,1]: bisection finds s with x(s) = t.
    double lo = 0.0, hi = 1.0, s = t;
    // Each pass halves the interval, so 40 passes leave a width of about 1e-12. For ease_in at t =
    // 0.5 the first midpoint has x = 0.6575, which is too far, so hi becomes 0.5.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) * 0.5;
        if (cubic(c.x1, c.x2, s) < t) {
            lo = s;
        } else {
            hi = s;
        }
    }
    return cubic(c.y1, c.y2, s);
}

animatable_value interpolate(const animatable_value& from, const animatable_value& to, double p) {
    // This check must come before the visit: std::get below throws when the alternatives differ.
    if (from.index() != to.index()) return to;
    return std::visit(
        [&](const auto& a) -> animatable_value {
            using T = std::decay_t<decltype(a)>;
            const T& b = std::get<T>(to);
            if constexpr (std::is_same_v<T, double>) {
                // A fraction above 1 extrapolates: from 0 to 10 at 1.16 gives 11.6.
                return lerp(a, b, p);
            } else if constexpr (std::is_same_v<T, point>) {
                return point{lerp(a.x, b.x, p), lerp(a.y, b.y, p)};
            } else if constexpr (std::is_same_v<T, size>) {
                return size{lerp(a.width, b.width, p), lerp(a.height, b.height, p)};
            } else if constexpr (std::is_same_v<T, rect>) {
                return rect{lerp(a.origin.x, b.origin.x, p), lerp(a.origin.y, b.origin.y, p),
                            lerp(a.size.width, b.size.width, p),
                            lerp(a.size.height, b.size.height, p)};
            } else {
                return color{lerp(a.red, b.red, p), lerp(a.green, b.green, p),
                             lerp(a.blue, b.blue, p), lerp(a.alpha, b.alpha, p)};
            }
        },
        from);
}

}  // namespace platform
