#include "platform/ui/menu_bridge.h"

#include "platform/ui/image_texture.h"
#include "platform/ui/modifiers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

Glib::ustring accelerator_of(const menu_item& item) {
    if (item.key_equivalent.empty()) return {};
    guint keyval = gdk_keyval_from_name(item.key_equivalent.c_str());
    if (keyval == GDK_KEY_VoidSymbol) return {};
    return Gtk::Accelerator::name(
        keyval, static_cast<Gdk::ModifierType>(gdk_from_modifiers(item.key_modifiers)));
}

// Menu labels treat "_" as a mnemonic mark; titles (account names, labels)
// show it literally.
Glib::ustring menu_label(const std::string& title) {
    std::string label;
    for (char c : title) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// The entries of a pop-up menu that show an icon (action index,
// placeholder name): GTK's own entries show an icon only in place of the
// title, so these are rows of our own.
using icon_slots = std::vector<std::pair<std::size_t, std::string>>;

// The row of an entry with an icon, laid out as GTK lays out its own
// entries: check column, icon, title, key.
std::unique_ptr<Gtk::Button> make_icon_row(const menu_item& item, const std::string& action) {
    auto owned = std::make_unique<Gtk::Button>();
    auto* row = owned.get();
    row->add_css_class("flat");
    row->set_name("menu_icon_row");
    row->set_has_frame(false);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* check = Gtk::make_managed<Gtk::Image>();
    check->set_from_icon_name("object-select-symbolic");
    check->set_pixel_size(12);
    check->set_opacity(item.checked ? 1.0 : 0.0);
    check->set_name("menu_icon_row_check");
    box->append(*check);
    auto* icon = Gtk::make_managed<Gtk::Image>(texture_from_image(*item.icon));
    const auto points = item.icon->point_size();
    icon->set_pixel_size(int(std::lround(std::min(16.0, std::max(points.width, points.height)))));
    icon->set_name("menu_icon_row_icon");
    box->append(*icon);
    auto* title = Gtk::make_managed<Gtk::Label>(item.title);
    title->set_xalign(0);
    title->set_hexpand(true);
    box->append(*title);
    if (guint keyval = 0;
        !item.key_equivalent.empty() &&
        (keyval = gdk_keyval_from_name(item.key_equivalent.c_str())) != GDK_KEY_VoidSymbol) {
        auto* key = Gtk::make_managed<Gtk::Label>(Gtk::Accelerator::get_label(
            keyval, static_cast<Gdk::ModifierType>(gdk_from_modifiers(item.key_modifiers))));
        key->add_css_class("dim-label");
        key->set_margin_start(12);
        box->append(*key);
    }
    row->set_child(*box);
    row->set_sensitive(item.enabled && item.callback != nullptr);
    row->signal_clicked().connect([row, action] {
        // The menu goes first, as with GTK's own entries: the action may
        // open a window of its own.
        if (auto* popover = row->get_ancestor(GTK_TYPE_POPOVER))
            static_cast<Gtk::Popover*>(popover)->popdown();
        row->activate_action(action);
    });
    return owned;
}

Glib::RefPtr<Gio::Menu> build_model(const menu& m, const std::string& group, menu_side_table& table,
                                    Gio::SimpleActionGroup& actions, icon_slots* icon_rows) {
    auto model = Gio::Menu::create();
    auto section = Gio::Menu::create();
    for (const auto& item : m.items) {
        if (item.separator) {
            if (section->get_n_items() > 0) model->append_section(section);
            section = Gio::Menu::create();
            continue;
        }
        if (item.submenu) {
            auto sub =
                Gio::MenuItem::create(menu_label(item.title),
                                      build_model(*item.submenu, group, table, actions, icon_rows));
            section->append_item(sub);
            continue;
        }
        const std::string name = "item" + std::to_string(table.items.size());
        table.items.push_back(item);
        const std::size_t index = table.items.size() - 1;
        auto action = item.checked ? actions.add_action_bool(name, true) : actions.add_action(name);
        action->set_enabled(item.enabled && item.callback != nullptr);
        auto items = table.shared_from_this();
        action->signal_activate().connect([items, index](const Glib::VariantBase&) {
            const auto& chosen = items->items[index];
            if (chosen.callback) chosen.callback(chosen);
        });
        auto entry = Gio::MenuItem::create(menu_label(item.title), group + "." + name);
        if (item.icon && icon_rows) {
            // A popover keeps the names of placeholders it once showed:
            // each build's names are new.
            static std::atomic<unsigned long> built{0};
            std::string slot = group + "." + name + "." + std::to_string(++built);
            entry->set_attribute_value("custom", Glib::Variant<Glib::ustring>::create(slot));
            icon_rows->emplace_back(index, std::move(slot));
        }
        if (auto accel = accelerator_of(item); !accel.empty()) {
            entry->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(accel));
        }
        section->append_item(entry);
    }
    if (section->get_n_items() > 0) model->append_section(section);
    return model;
}

}  // namespace

Glib::RefPtr<Gio::Menu> build_menu_model(const menu& m, const std::string& group,
                                         menu_side_table& table, Gio::SimpleActionGroup& actions) {
    // Menu bars keep GTK's own plain entries: rows of our own in a bar's
    // nested menus break GTK 4.8 (it loses the row's root and crashes on
    // hover), and GTK's entries would show an icon in place of the title.
    return build_model(m, group, table, actions, nullptr);
}

void show_popover_menu(Gtk::Widget& parent, const menu& m, point at, std::function<void()> closed) {
    auto table = std::make_shared<menu_side_table>();
    auto actions = Gio::SimpleActionGroup::create();
    icon_slots icon_rows;
    auto model = build_model(m, "layermenu", *table, *actions, &icon_rows);
    parent.insert_action_group("layermenu", actions);
    auto* popover = Gtk::make_managed<Gtk::PopoverMenu>(model);
    // Submenus slide in within the one popover, so every placeholder is
    // below it.
    for (const auto& [index, slot] : icon_rows) {
        auto row = make_icon_row(table->items[index], "layermenu.item" + std::to_string(index));
        if (popover->add_child(*row, slot)) Gtk::manage(row.release());
    }
    popover->set_parent(parent);
    popover->set_has_arrow(false);
    popover->set_position(Gtk::PositionType::BOTTOM);
    popover->set_pointing_to(Gdk::Rectangle(int(at.x), int(at.y), 1, 1));
    popover->signal_closed().connect([popover, table, closed = std::move(closed)] {
        // Activation runs after "closed": let it, then let the popover go.
        Glib::signal_idle().connect_once([popover, table, closed] {
            popover->unparent();
            if (closed) closed();
        });
    });
    popover->popup();
}

}  // namespace platform
