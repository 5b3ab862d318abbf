// The process's appearance (light or dark). Linux has one per process: the
// desktop's colour scheme, fed by the UI host, or a test override.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

enum class appearance { light, dark };

appearance current_appearance();
// The desktop's answer, set by the UI host when it reads or hears a change.
void set_system_appearance(appearance a);
// Tests fix the appearance regardless of the desktop until cleared.
void set_appearance_override(appearance a);
void clear_appearance_override();

// Called on the main thread after the current appearance changed.
std::size_t add_appearance_listener(std::function<void()> listener);
void remove_appearance_listener(std::size_t id);

}  // namespace platform
