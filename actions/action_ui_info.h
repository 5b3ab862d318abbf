// How an action type is presented: its localised title, which names undo
// steps, pending actions and menu entries, whether the command is
// destructive, and the key and image of its menu entry.
#pragma once

#include <string>

#include "store/model/enums.h"

// The modifiers of a menu entry's key: `command` is the desktop's primary
// modifier (Control on Linux), `option` the secondary one (Alt).
enum action_key_modifier : unsigned {
    action_key_none = 0,
    action_key_command = 1u << 0,
    action_key_shift = 1u << 1,
    action_key_option = 1u << 2,
};

struct VKOActionUIInfo {
    vko_action_type action_type = vko_action_type::none;
    std::string name = "none";
    bool destructive = false;
    // A key name as GTK accelerators spell it ("r", "bracketleft",
    // "Return"); empty for none.
    std::string key_equivalent;
    unsigned key_modifiers = action_key_none;
    // An image name of the resources; empty for none.
    std::string image;
};
