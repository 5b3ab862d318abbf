#include "mainwindow/window/menu_bar.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/modifiers.h"

namespace {

// The popover of `bar` that shows `model`, or none.
Gtk::Popover* popover_showing(Gtk::PopoverMenuBar& bar, const Glib::RefPtr<Gio::Menu>& model) {
    for (auto* item = bar.get_first_child(); item; item = item->get_next_sibling()) {
        for (auto* child = item->get_first_child(); child; child = child->get_next_sibling()) {
            auto* menu = dynamic_cast<Gtk::PopoverMenu*>(child);
            if (menu && menu->get_menu_model() == model) return menu;
        }
    }
    return nullptr;
}

}  // namespace

VKOMenuBar::VKOMenuBar(VKOAppMenu& menus, Gtk::Window& window) : menus_(menus), window_(window) {
    auto top = menus_.main_menu();
    main_table_ = std::make_shared<platform::menu_side_table>();
    main_actions_ = Gio::SimpleActionGroup::create();
    Glib::RefPtr<Gio::Menu> edit;
    for (std::size_t i = 0; i < top.size(); ++i) {
        if (i == 4) {
            model_->append_submenu(top[i].title, messages_);
            continue;
        }
        auto model = platform::build_menu_model(top[i], "mainmenu", *main_table_, *main_actions_);
        if (i == 2) edit = model;
        model_->append_submenu(top[i].title, model);
    }
    window_.insert_action_group("mainmenu", main_actions_);
    bar_ = Gtk::make_managed<Gtk::PopoverMenuBar>(model_);
    bar_->set_name("main_menu");
    // GTK gives a title of the bar the keyboard when the pointer enters it
    // with no menu open, and a menu closing under the pointer can count as
    // such an entry: the next keys went to the title, Down and Return
    // opening its menu. The titles take no keyboard focus; the menus still
    // open by click, by F10 and by the arrows within an open menu.
    for (auto* title = bar_->get_first_child(); title; title = title->get_next_sibling())
        title->set_focusable(false);
    platform::set_accessible_label(*bar_, platform::localized("Menu Bar"));
    // Undo and Redo follow the window's commands (a command undo cannot
    // reverse leaves nothing to undo), read each time the Edit menu opens.
    if (auto* edit_popover = edit ? popover_showing(*bar_, edit) : nullptr)
        edit_shown_ = edit_popover->signal_show().connect([this] { refresh_undo_entries(); });
    messages_popover_ = popover_showing(*bar_, messages_);
    if (messages_popover_)
        // The popover closes before the chosen entry's action runs: refilling
        // here would swap the actions under it.
        closed_ = messages_popover_->signal_closed().connect([this] {
            if (std::exchange(refill_when_closed_, false)) request_rebuild();
        });
    rebuild_messages();
    install_shortcuts(window_);
    install_main_shortcuts();
}

VKOMenuBar::~VKOMenuBar() {
    pending_refill_.disconnect();
    closed_.disconnect();
    edit_shown_.disconnect();
}

void VKOMenuBar::refresh_undo_entries() {
    for (std::size_t i = 0; i < main_table_->items.size(); ++i) {
        const auto& title = main_table_->items[i].title;
        if (title != "Undo" && title != "Redo") continue;
        auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(
            main_actions_->lookup_action("item" + std::to_string(i)));
        if (action)
            action->set_enabled(title == "Undo" ? menus_.undo_enabled() : menus_.redo_enabled());
    }
}

void VKOMenuBar::request_rebuild() {
    if (pending_refill_.connected()) return;
    pending_refill_ = Glib::signal_idle().connect([this] {
        rebuild_messages();
        return false;
    });
}

void VKOMenuBar::rebuild_messages() {
    if (messages_popover_ && messages_popover_->get_visible()) {
        refill_when_closed_ = true;
        return;
    }
    auto menu = menus_.rebuild_messages_menu();
    messages_table_ = std::make_shared<platform::menu_side_table>();
    messages_actions_ = Gio::SimpleActionGroup::create();
    auto model = platform::build_menu_model(menu, "messages", *messages_table_, *messages_actions_);
    window_.insert_action_group("messages", messages_actions_);
    // The entries that stay the same keep what the bar made for them: the
    // actions they name are in the new group under the same names.
    platform::update_menu_model(*messages_, *model);
}

namespace {

// A controller on the window whose shortcuts are `keys`, each run by
// `activate` at key time, so a key acts only while its entry is enabled.
// Heard after the focused widget: a text field keeps its own editing keys.
void add_menu_shortcuts(Gtk::Window& window, const char* name,
                        const std::vector<std::pair<std::string, unsigned>>& keys,
                        std::function<bool(const std::string&, unsigned)> activate) {
    auto controller = Gtk::ShortcutController::create();
    controller->set_name(name);
    for (const auto& [key, modifiers] : keys) {
        const guint keyval = gdk_keyval_from_name(key.c_str());
        if (keyval == GDK_KEY_VoidSymbol) continue;
        auto trigger = Gtk::KeyvalTrigger::create(
            keyval, static_cast<Gdk::ModifierType>(platform::gdk_from_modifiers(modifiers)));
        auto action = Gtk::CallbackAction::create(
            [activate, key = key, modifiers = modifiers](Gtk::Widget&, const Glib::VariantBase&) {
                return activate(key, modifiers);
            });
        controller->add_shortcut(Gtk::Shortcut::create(trigger, action));
    }
    window.add_controller(controller);
}

}  // namespace

void VKOMenuBar::install_shortcuts(Gtk::Window& window) {
    add_menu_shortcuts(window, "messages_shortcuts", VKOAppMenu::messages_menu_keys(),
                       [](const std::string& key, unsigned modifiers) {
                           return VKOAppMenu::shared().activate_key(key, modifiers);
                       });
}

void VKOMenuBar::install_close_key(Gtk::Window& window) {
    add_menu_shortcuts(window, "close_shortcut", {VKOAppMenu::close_window_key()},
                       [&window](const std::string&, unsigned) {
                           if (!window.get_deletable()) return false;
                           window.close();
                           return true;
                       });
}

void VKOMenuBar::install_main_shortcuts() {
    add_menu_shortcuts(window_, "main_menu_shortcuts", menus_.main_menu_keys(),
                       [&menus = menus_](const std::string& key, unsigned modifiers) {
                           return menus.activate_main_key(key, modifiers);
                       });
}
