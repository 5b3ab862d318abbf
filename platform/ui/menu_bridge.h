// Shows a platform::menu as a Gtk::PopoverMenu on a widget. Items become
// actions of a private action group; their callbacks and represented values
// stay in a side table owned by the popover's life. Separators start a new
// section; submenus nest. `closed` runs once when the popover goes away,
// after the chosen item's callback.
#pragma once

#include <gtkmm.h>

#include <functional>

#include "platform/layer/geometry.h"
#include "platform/layer/menu.h"

namespace platform {

void show_popover_menu(Gtk::Widget& parent, const menu& m, point at, std::function<void()> closed);

}  // namespace platform
