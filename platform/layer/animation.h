// Animations of layer properties: timing curves, basic (from/to) animations
// and groups, evaluated against the host's frame clock in seconds.
//
// Animatable key paths: "position", "bounds", "bounds.origin", "bounds.size",
// "opacity", "backgroundColor", "transform.scale". An animation of any other
// key path is kept and ends on time but changes nothing on screen.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/color.h"
#include "platform/layer/geometry.h"

namespace platform {

// `spring` is a damped spring released from rest (mass 1, stiffness 100,
// damping 10): it overshoots its end once and settles within
// spring_settling_duration, the duration to give an animation on it.
enum class timing_curve { linear, ease_in, ease_out, ease_in_out, standard, spring };
inline constexpr double spring_settling_duration = 1.5;

// Progress 0…1 through the curve at time fraction t (0…1); the spring's
// passes 1 on its way.
double timing_curve_value(timing_curve curve, double t);

// The value of one animatable property; a background of "none" is carried as
// a transparent colour.
using animatable_value = std::variant<double, point, size, rect, color>;

// The value at fraction p between two values of the same alternative; a
// mismatch yields `to`.
animatable_value interpolate(const animatable_value& from, const animatable_value& to, double p);

struct basic_animation {
    std::string key_path;
    // An absent end stands for the presented value (from) or the model value (to)
    // at the time the animation is added.
    std::optional<animatable_value> from;
    std::optional<animatable_value> to;
    double duration = 0.25;
    timing_curve curve = timing_curve::standard;
};

// Members run side by side from the group's start; the group lasts `duration`
// and cuts off members that would run longer.
struct animation_group {
    std::vector<basic_animation> animations;
    double duration = 0.25;
};

using animation = std::variant<basic_animation, animation_group>;

}  // namespace platform
