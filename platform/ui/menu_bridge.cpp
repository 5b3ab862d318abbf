#include "platform/ui/menu_bridge.h"

#include "platform/ui/image_texture.h"
#include "platform/ui/modifiers.h"

#include <map>
#include <memory>
#include <string>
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

// GTK's menu items hide an item's icon whenever the item has a title too;
// ours carry icons that mean something (a label's colour, a folder's kind),
// so each item built with both shows its icon before its title.
void show_item_icons(Gtk::Widget& root) {
    std::vector<Gtk::Widget*> pending{&root};
    while (!pending.empty()) {
        auto* widget = pending.back();
        pending.pop_back();
        const bool item = g_str_equal(G_OBJECT_TYPE_NAME(widget->gobj()), "GtkModelButton");
        for (auto* child = widget->get_first_child(); child; child = child->get_next_sibling()) {
            auto* image = dynamic_cast<Gtk::Image*>(child);
            if (item && image && image->get_storage_type() == Gtk::Image::Type::GICON)
                image->set_visible(true);
            pending.push_back(child);
        }
    }
}

// An entry's attributes (name and value) and its links (name and model).
struct menu_entry {
    std::map<std::string, GVariant*> attributes;
    std::map<std::string, GMenuModel*> links;

    menu_entry(GMenuModel* model, int index) {
        GMenuAttributeIter* attribute = g_menu_model_iterate_item_attributes(model, index);
        const char* name = nullptr;
        GVariant* value = nullptr;
        while (g_menu_attribute_iter_get_next(attribute, &name, &value))
            if (!attributes.emplace(name, value).second) g_variant_unref(value);
        g_object_unref(attribute);
        GMenuLinkIter* link = g_menu_model_iterate_item_links(model, index);
        GMenuModel* linked = nullptr;
        while (g_menu_link_iter_get_next(link, &name, &linked))
            if (!links.emplace(name, linked).second) g_object_unref(linked);
        g_object_unref(link);
    }
    ~menu_entry() {
        for (auto& [name, value] : attributes) g_variant_unref(value);
        for (auto& [name, linked] : links) g_object_unref(linked);
    }
    menu_entry(const menu_entry&) = delete;
    menu_entry& operator=(const menu_entry&) = delete;

    // The same attributes and links of the same names, the shown links being
    // menus that can be changed in place.
    bool can_become(const menu_entry& wanted) const {
        if (attributes.size() != wanted.attributes.size() || links.size() != wanted.links.size())
            return false;
        for (const auto& [name, value] : attributes) {
            const auto other = wanted.attributes.find(name);
            if (other == wanted.attributes.end() || !g_variant_equal(value, other->second))
                return false;
        }
        for (const auto& [name, linked] : links)
            if (!wanted.links.contains(name) || !G_IS_MENU(linked)) return false;
        return true;
    }
};

void update_menu(GMenu* shown, GMenuModel* wanted) {
    const int count = g_menu_model_get_n_items(wanted);
    for (int i = 0; i < count; ++i) {
        const menu_entry want(wanted, i);
        if (i < g_menu_model_get_n_items(G_MENU_MODEL(shown))) {
            const menu_entry have(G_MENU_MODEL(shown), i);
            if (have.can_become(want)) {
                for (const auto& [name, linked] : have.links)
                    update_menu(G_MENU(linked), want.links.at(name));
                continue;
            }
            g_menu_remove(shown, i);
        }
        GMenuItem* entry = g_menu_item_new_from_model(wanted, i);
        g_menu_insert_item(shown, i, entry);
        g_object_unref(entry);
    }
    // A section no longer wanted stays, empty, for the next fill that has
    // one more: an empty section shows nothing, not even a separator.
    for (int i = g_menu_model_get_n_items(G_MENU_MODEL(shown)) - 1; i >= count; --i) {
        const menu_entry surplus(G_MENU_MODEL(shown), i);
        const auto section = surplus.links.find(G_MENU_LINK_SECTION);
        if (surplus.links.size() == 1 && section != surplus.links.end() &&
            G_IS_MENU(section->second))
            g_menu_remove_all(G_MENU(section->second));
        else
            g_menu_remove(shown, i);
    }
}

}  // namespace

void update_menu_model(Gio::Menu& shown, Gio::MenuModel& wanted) {
    update_menu(shown.gobj(), wanted.gobj());
}

Glib::RefPtr<Gio::Menu> build_menu_model(const menu& m, const std::string& group,
                                         menu_side_table& table, Gio::SimpleActionGroup& actions) {
    auto model = Gio::Menu::create();
    auto section = Gio::Menu::create();
    for (const auto& item : m.items) {
        if (item.separator) {
            if (section->get_n_items() > 0) model->append_section(section);
            section = Gio::Menu::create();
            continue;
        }
        if (item.submenu) {
            auto sub = Gio::MenuItem::create(
                menu_label(item.title), build_menu_model(*item.submenu, group, table, actions));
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
        if (item.icon) {
            // A GDK texture is a GIcon too, though gtkmm's texture is no
            // Gio::Icon: wrapped as one it became null and the item lost its
            // icon, so the icon is set through C.
            auto texture = texture_from_image(*item.icon);
            g_menu_item_set_icon(entry->gobj(), G_ICON(texture->gobj()));
        }
        if (auto accel = accelerator_of(item); !accel.empty()) {
            entry->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(accel));
        }
        section->append_item(entry);
    }
    if (section->get_n_items() > 0) model->append_section(section);
    return model;
}

void show_popover_menu(Gtk::Widget& parent, const menu& m, point at, std::function<void()> closed) {
    auto table = std::make_shared<menu_side_table>();
    auto actions = Gio::SimpleActionGroup::create();
    auto model = build_menu_model(m, "layermenu", *table, *actions);
    parent.insert_action_group("layermenu", actions);
    auto* popover = Gtk::make_managed<Gtk::PopoverMenu>(model);
    popover->set_parent(parent);
    // Held until it is let go below: the parent may go first (a table's row
    // made anew by what an item did) and take the popover down with it.
    g_object_ref(popover->gobj());
    popover->set_has_arrow(false);
    popover->set_position(Gtk::PositionType::BOTTOM);
    popover->set_pointing_to(Gdk::Rectangle(int(at.x), int(at.y), 1, 1));
    show_item_icons(*popover);
    popover->signal_closed().connect([popover, table, closed = std::move(closed)] {
        // The entry that held the keyboard keeps the window's focus, hidden,
        // until the popover goes below, and a key pressed meanwhile (the
        // next one typed after choosing) reached nothing: the focus goes
        // back now to the widget the menu was shown over, where the toolkit
        // would put it once the popover is gone.
        if (auto* root = popover->get_root()) {
            auto* focus = root->get_focus();
            if (focus && (focus == popover || focus->is_ancestor(*popover))) {
                auto* parent = popover->get_parent();
                if (!parent || !parent->grab_focus()) root->unset_focus();
            }
        }
        // Activation runs after "closed": let it, then let the popover go.
        Glib::signal_idle().connect_once([popover, table, closed] {
            if (popover->get_parent()) popover->unparent();
            g_object_unref(popover->gobj());
            if (closed) closed();
        });
    });
    popover->popup();
}

}  // namespace platform
