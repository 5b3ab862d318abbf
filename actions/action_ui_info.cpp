#include "actions/action_ui_info.h"

#include <array>
#include <string_view>

#include "actions/action_utility.h"
#include "platform/foundation/localization.h"

namespace {

// English titles in the order of the vocabulary; an empty text keeps the
// default title.
constexpr std::array<std::string_view, vko_action_type_count> titles = {
    "",
    "Archive",
    "Trash",
    "Mark as Read",
    "Mark as Unread",
    "Mark as Starred",
    "Remove Star",
    "Mark as Spam",
    "Mark as not spam",
    "Delete",
    "Label...",
    "Move To...",
    "To Inbox",
    "Archive All",
    "Clean All",
    "Snooze",
    "Refresh",
    "Compose New Message",
    "Reply",
    "Reply All",
    "Forward",
    "Editor",
    "New Message",
    "Send Message",
    "Send And Archive",
    "Attach files...",
    "Save Draft",
    "Go to Previous Message",
    "Go to Next Message",
    "Show Message",
    "Expand Thread",
    "Open/Close Quote",
    "Open/Close Thread Message",
    "Go to Previous Thread Message",
    "Go to Next Thread Message",
    "Save All Attachments",
    "Fetch Icon",
    "Show Thread Render",
    "Show Render Folder",
    "Show Message Render",
    "Show Eml",
    "Show Message Folder",
    "Open Message",
    "Modify Calendar Event",
    "Find Draft",
    "Get Draft",
    "Create Draft",
    "Update Draft",
    "Delete Draft",
    "Send Draft",
    "Go To...",
    "Show Go To...",
    "Label Menu",
    "Move Menu",
    "Search",
    "Scroll",
    "Copy",
    "Add To Contacts",
    "Search Address",
    "Account Group",
    "Group",
    "Print",
    "",
    "Info",
};

bool destructive(vko_action_type type) {
    switch (type) {
        case vko_action_type::archive:
        case vko_action_type::trash:
        case vko_action_type::mark_as_spam:
        case vko_action_type::mark_as_unspam:
        case vko_action_type::delete_:
        case vko_action_type::archive_all:
        case vko_action_type::clean_all:
            return true;
        default:
            return false;
    }
}

std::array<VKOActionUIInfo, vko_action_type_count> build_table() {
    std::array<VKOActionUIInfo, vko_action_type_count> table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto type = static_cast<vko_action_type>(i);
        table[i].action_type = type;
        if (!titles[i].empty()) table[i].name = platform::localized(titles[i]);
        table[i].destructive = destructive(type);
    }
    const auto key = [&table](vko_action_type type, const char* name, unsigned modifiers) {
        auto& info = table[static_cast<std::size_t>(type)];
        info.key_equivalent = name;
        info.key_modifiers = modifiers;
    };
    key(vko_action_type::refresh_inbox_action, "r", action_key_command | action_key_option);
    key(vko_action_type::compose, "n", action_key_command);
    key(vko_action_type::send_menu_attach_files, "a", action_key_command | action_key_shift);
    key(vko_action_type::send_menu_save_draft, "s", action_key_command);
    key(vko_action_type::send_menu_message, "Return", action_key_command);
    key(vko_action_type::prev_message, "bracketleft", action_key_command);
    key(vko_action_type::next_message, "bracketright", action_key_command);
    key(vko_action_type::print, "p", action_key_command);
    return table;
}

}  // namespace

const VKOActionUIInfo& VKOActionUtility::ui_info(vko_action_type type) {
    // Built once; every caller of a type shares its record.
    static const auto table = build_table();
    return table[static_cast<std::size_t>(type)];
}
