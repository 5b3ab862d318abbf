// Feeds the desktop's settings into the layer engine:
// - the colour scheme into platform::set_system_appearance: the settings
//   portal's "color-scheme" when a portal answers (and its later changes),
//   else GTK's own prefer-dark setting or a theme named "…-dark"; a theme
//   forced by GTK_THEME ("Adwaita:dark") decides alone, as it does for GTK;
// - the UI font's family (GTK's "gtk-font-name") into font::set_system_family.
// Tests fix both with platform::set_appearance_override and
// font::set_system_family instead.
#pragma once

#include <string>

namespace platform {

// Whether GTK draws dark: GTK_THEME's value when set (the "dark" variant or
// a name ending in "-dark"), else the prefer-dark flag or the theme name.
bool gtk_theme_is_dark(const char* gtk_theme, const std::string& theme_name, bool prefer_dark);

// Starts once per process, on the main thread after GTK is initialised.
void start_desktop_settings();

}  // namespace platform
