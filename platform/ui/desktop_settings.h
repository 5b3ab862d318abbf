// Feeds the desktop's settings into the layer engine:
// - the colour scheme into platform::set_system_appearance: the settings
//   portal's "color-scheme" when a portal answers (and its later changes),
//   else GTK's own prefer-dark setting or a theme named "…-dark";
// - the UI font's family (GTK's "gtk-font-name") into font::set_system_family.
// Tests fix both with platform::set_appearance_override and
// font::set_system_family instead.
#pragma once

namespace platform {

// Starts once per process, on the main thread after GTK is initialised.
void start_desktop_settings();

}  // namespace platform
