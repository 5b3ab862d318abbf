// One input event as the layer toolkit sees it, built by a host from the
// toolkit's input (GTK controllers) or by tests.
#pragma once

#include <cstdint>

#include "platform/layer/geometry.h"

namespace platform {

enum class event_type {
    mouse_down,
    mouse_dragged,
    mouse_up,
    right_mouse_down,
    right_mouse_up,
    mouse_moved,
    mouse_entered,
    mouse_exited,
    scroll_wheel,
    key_down,
    key_up,
    flags_changed,
    touches_began,
    touches_moved,
    touches_ended,
};

enum modifier_flags : unsigned {
    modifier_none = 0,
    modifier_shift = 1u << 0,
    modifier_control = 1u << 1,
    modifier_alt = 1u << 2,
    modifier_super = 1u << 3,
    modifier_caps_lock = 1u << 4,
};

// Scroll deltas come in wheel steps (a mouse wheel's detents) or in points
// (a touchpad's own distance). Positive deltas move the view's content up or
// left, so that the scroll offset grows.
enum class scroll_unit { wheel, points };

// A gesture's phase (touchpad scroll) or the phase of its momentum after the
// fingers left; a classic wheel event has neither.
enum class event_phase { none, began, changed, ended, cancelled };

struct event {
    event_type type = event_type::mouse_moved;
    // Host point: the hosting view's own coordinates, y down.
    point location;
    unsigned button = 0;  // 1 left, 2 middle, 3 right
    int click_count = 0;
    unsigned modifiers = modifier_none;
    std::uint32_t keyval = 0;   // X keysym of the key
    std::uint32_t keycode = 0;  // hardware code
    double delta_x = 0.0;
    double delta_y = 0.0;
    scroll_unit unit = scroll_unit::wheel;
    event_phase phase = event_phase::none;
    event_phase momentum_phase = event_phase::none;
    double timestamp = 0.0;  // seconds
    // Made by the host itself (touch hooks, synthetic pointer moves).
    bool synthetic = false;

    bool has_modifier(unsigned m) const { return (modifiers & m) == m; }
    // A touchpad gesture (or its momentum), not a classic wheel.
    bool is_gesture() const {
        return phase != event_phase::none || momentum_phase != event_phase::none;
    }
};

}  // namespace platform
