/*
 * Turns one key press into at most one command, without side effects. The press is first refused
 * if a modifier is held, text is being edited or the main window is not active; then the key is
 * looked up by character and by key value. The selection matters only for the star key.
 */
#include "mainwindow/keys/key_table.h"

#include "store/thread_utility.h"

namespace {

using T = vko_action_type;

constexpr unsigned kHeldModifiers =
    key_modifier_shift | key_modifier_control | key_modifier_alt | key_modifier_super;

// The character of a printable ASCII key value, lower-cased; 0 otherwise.
char character_of(unsigned keyval) {
    // Without this range check the cast would cut large key values down to letters: the right
    // arrow, 0xff53, would become 0x53 and read as "s". Space, 0x20, falls outside too and is
    // matched by value in main_keys.
    if (keyval < 0x21 || keyval > 0x7e) return 0;
    char c = static_cast<char>(keyval);
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<key_command> main_keys(unsigned keyval, char c) {
    switch (c) {
        case 'g':
            return key_command{T::show_go_to_folder};
        case '/':
            return key_command{T::activate_search};
        case 'l':
            return key_command{T::show_label_folder_menu};
        case 'v':
            return key_command{T::show_move_folder_menu};
        default:
            break;
    }
    switch (keyval) {
        case kova_keys::space:
            return key_command{T::spacebar};
        case kova_keys::return_:
        case kova_keys::right:
            return key_command{T::archive, true};
        case kova_keys::delete_:
        case kova_keys::left:
            return key_command{T::trash, true};
        default:
            return std::nullopt;
    }
}

std::optional<key_command> thread_keys(char c, const VKOThreadList& selected) {
    switch (c) {
        case 'c':
            return key_command{T::compose};
        case '#':
            return key_command{T::trash, true};
        case 'f':
            return key_command{T::forward, true};
        case 'j':
            return key_command{T::next_message};
        case 'k':
            return key_command{T::prev_message};
        case 'r':
            return key_command{T::reply, true};
        case 'a':
            return key_command{T::reply_all, true};
        case 's':
            // The whole selection gets one command, chosen by any_starred, instead of each thread
            // being toggled by itself.
            return key_command{
                VKOThreadUtility::any_starred(selected) ? T::mark_as_unstarred : T::mark_as_starred,
                true};
        case 'e':
            return key_command{T::archive, true};
        case 'i':
            // The type stays none here, so a caller must look at unread_flag to notice the
            // command.
            return key_command{T::none, true, false};
        case 'u':
            return key_command{T::none, true, true};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<key_command> command_for_key(const key_press& press, const VKOThreadList& selected) {
    // Caps Lock alone is bit 16, and 16 & 15 is 0, so the press goes on.
    if (press.modifiers & kHeldModifiers) return std::nullopt;
    if (press.editing_text || !press.main_window) return std::nullopt;
    const char c = character_of(press.keyval);
    if (auto command = main_keys(press.keyval, c)) return command;
    return thread_keys(c, selected);
}
