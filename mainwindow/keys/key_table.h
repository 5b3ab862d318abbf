// The single-key shortcuts of the main window as a table on values: a key
// press (its key value, the modifiers held, whether text is being edited,
// whether the main window is the active one) and the selection give the
// command to issue, or none when the key goes on to the widgets.
//
// A single key acts only with no modifier held: Shift, Control, Alt or Super
// alone or together pass the key on, so "#" typed with Shift and every
// accelerator stay with the menus and the widgets. Caps Lock and Num Lock do
// not count as modifiers: Caps Lock "E" archives.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "store/model/enums.h"

class VKOThread;

// Key values as GDK numbers them (X keysyms); printable ASCII is its own code.
namespace kova_keys {
inline constexpr unsigned space = 0x020;
inline constexpr unsigned return_ = 0xff0d;
inline constexpr unsigned left = 0xff51;
inline constexpr unsigned right = 0xff53;
inline constexpr unsigned delete_ = 0xffff;
}  // namespace kova_keys

// Modifier bits of a key press, independent of the toolkit.
enum key_modifier : unsigned {
    key_modifier_shift = 1u << 0,
    key_modifier_control = 1u << 1,
    key_modifier_alt = 1u << 2,
    key_modifier_super = 1u << 3,
    key_modifier_caps_lock = 1u << 4,
    key_modifier_num_lock = 1u << 5,
};

struct key_press {
    unsigned keyval = 0;
    unsigned modifiers = 0;
    // A text widget or the composer's editor has the focus.
    bool editing_text = false;
    // The main window is the active window.
    bool main_window = true;
};

struct key_command {
    vko_action_type type = vko_action_type::none;
    // Whether the selected threads go with the command.
    bool with_threads = false;
    // Set for "i" and "u": mark the selection read (false) or unread (true)
    // when it is not so already.
    std::optional<bool> unread_flag;

    bool operator==(const key_command&) const = default;
};

std::optional<key_command> command_for_key(const key_press& press,
                                           const std::vector<std::shared_ptr<VKOThread>>& selected);
