// The menus and swipes that offer the action vocabulary. Each menu is a list
// of action descriptions in display order, a `separator` type standing for a
// separator; which entries appear depends on the selection: archive or "To
// Inbox", read or unread, starred or not, spam or not, and the thread
// commands only for threads of more than one message. The lists themselves
// are declared on VKOActionUtility; this header adds how an entry becomes a
// menu value and how its key becomes a GTK accelerator.
//
// Live rows of the main context: main thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "actions/action_utility.h"
#include "platform/layer/menu.h"

// A key equivalent as the menus name it: the GTK key name ("BackSpace",
// "Return", "bracketleft", "r") and the toolkit's modifier flags (Command
// and Control are Ctrl, Option is Alt). An empty name for a key the menus
// cannot show.
struct VKOMenuKey {
    std::string name;
    unsigned modifiers = 0;

    bool operator==(const VKOMenuKey&) const = default;
};

VKOMenuKey menu_key(std::string_view key_equivalent, std::uint64_t modifier_mask);

// The represented value of an action's menu entry: the description and the
// caller's payload (threads, a message, an address).
using VKOActionMenuObject = std::pair<VKOActionUIInfo, std::any>;
