// Shows a platform::menu as a Gtk::PopoverMenu on a widget. Items become
// actions of a private action group; their callbacks and represented values
// stay in a side table owned by the popover's life. Separators start a new
// section; submenus nest. `closed` runs once when the popover goes away,
// after the chosen item's callback.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/layer/geometry.h"
#include "platform/layer/menu.h"

namespace platform {

// The items behind one built menu model, by action index.
struct menu_side_table : std::enable_shared_from_this<menu_side_table> {
    std::vector<menu_item> items;
};

// The menu as a model whose entries name actions "<group>.itemN" added to
// `actions`; a checked entry's action carries a true state (a check mark),
// an entry's icon shows beside it. `table` (owned by a shared_ptr) keeps the
// items for the actions.
Glib::RefPtr<Gio::Menu> build_menu_model(const menu& m, const std::string& group,
                                         menu_side_table& table, Gio::SimpleActionGroup& actions);

// Makes the shown model hold the entries of `wanted`, changing only the
// entries that differ: an entry equal to its wanted one (the same attributes
// and the same kinds of links) stays, and its sections and submenus are
// brought up to date in place. GTK's popover menus keep, for the life of the
// process, part of what they made for every section or submenu taken out of
// their model, so a menu refilled with each selection must not swap them.
void update_menu_model(Gio::Menu& shown, Gio::MenuModel& wanted);

void show_popover_menu(Gtk::Widget& parent, const menu& m, point at, std::function<void()> closed);

}  // namespace platform
