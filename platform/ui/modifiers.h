// Modifier flags between GDK's state bits and the layer events' own.
#pragma once

#include <gdk/gdk.h>

#include "platform/layer/event.h"

namespace platform {

inline unsigned modifiers_from_gdk(unsigned state) {
    return ((state & GDK_SHIFT_MASK) ? modifier_shift : 0u) |
           ((state & GDK_CONTROL_MASK) ? modifier_control : 0u) |
           ((state & GDK_ALT_MASK) ? modifier_alt : 0u) |
           ((state & GDK_SUPER_MASK) ? modifier_super : 0u) |
           ((state & GDK_LOCK_MASK) ? modifier_caps_lock : 0u);
}

inline unsigned gdk_from_modifiers(unsigned flags) {
    return ((flags & modifier_shift) ? unsigned(GDK_SHIFT_MASK) : 0u) |
           ((flags & modifier_control) ? unsigned(GDK_CONTROL_MASK) : 0u) |
           ((flags & modifier_alt) ? unsigned(GDK_ALT_MASK) : 0u) |
           ((flags & modifier_super) ? unsigned(GDK_SUPER_MASK) : 0u);
}

}  // namespace platform
