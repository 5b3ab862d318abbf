// A menu as the toolkit builds it; a host turns it into the toolkit's pop-up.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/layer/image.h"

namespace platform {

struct menu;

struct menu_item {
    std::string title;
    // A key name as GTK accelerators spell it ("Delete", "a") with the
    // modifier_flags; empty for none.
    std::string key_equivalent;
    unsigned key_modifiers = 0;
    std::shared_ptr<const image> icon;
    // The caller's value, handed back to the callback.
    std::any represented;
    std::function<void(const menu_item&)> callback;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::shared_ptr<menu> submenu;

    static menu_item make_separator() {
        menu_item item;
        item.separator = true;
        return item;
    }
};

struct menu {
    std::string title;
    std::vector<menu_item> items;
};

}  // namespace platform
