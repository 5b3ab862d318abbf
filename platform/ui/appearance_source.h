// Feeds the desktop's colour scheme into platform::set_system_appearance:
// the settings portal's "color-scheme" when a portal answers (and its later
// changes), else GTK's own prefer-dark setting or a theme named "…-dark".
// Tests fix the appearance with platform::set_appearance_override instead.
#pragma once

namespace platform {

// Starts once per process, on the main thread after GTK is initialised.
void start_appearance_source();

}  // namespace platform
