// Style sheets the program adds to the display once, for widgets of its own
// that the theme does not know.
#pragma once

#include <string_view>

namespace platform::ui {

// Adds `css` to the default display at application priority, once per
// process for each sheet; without a display it does nothing and a later
// call tries again.
void add_display_style(std::string_view css);

}  // namespace platform::ui
