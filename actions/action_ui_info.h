// How an action type is presented wherever it is offered: its localised
// title (also the name of undo steps and pending actions), its image, the
// colours of its swipe action and its key equivalents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/color.h"
#include "platform/layer/image.h"
#include "store/model/enums.h"

// Modifier flags of key equivalents, with the values of the stored and
// tabled masks: `command` is the desktop's primary modifier (Control on
// Linux), `option` the secondary one (Alt).
enum action_key_modifier : std::uint64_t {
    action_key_none = 0,
    action_key_shift = 0x20000,
    action_key_control = 0x40000,
    action_key_option = 0x80000,
    action_key_command = 0x100000,
};

struct VKOActionUIInfo {
    // The defaults: the image named "unread", the title "none", light grey
    // behind white text and no keys.
    VKOActionUIInfo();

    // Empty when the named image is missing from the resources.
    std::shared_ptr<const platform::image> image;
    vko_action_type action_type = vko_action_type::none;
    std::string name = "none";
    bool destructive = false;
    platform::color swipe_color;
    platform::color swipe_text_color;
    // One character: a letter, "[", "]", U+0008 (backspace) or U+000A (line
    // feed); empty for none.
    std::string key_equivalent;
    std::uint64_t key_equivalent_modifier_mask = action_key_none;
    // Keys of the two Gmail-style schemes; menus always take the standard one.
    std::string gmail1_key_equivalent;
    std::uint64_t gmail1_key_equivalent_modifier_mask = action_key_none;
    std::string gmail2_key_equivalent;
    std::uint64_t gmail2_key_equivalent_modifier_mask = action_key_none;
};

// The system colours the table names.
namespace action_colors {
inline constexpr platform::color light_grey{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1.0};
inline constexpr platform::color grey{0.5, 0.5, 0.5, 1.0};
inline constexpr platform::color yellow{1.0, 1.0, 0.0, 1.0};
inline constexpr platform::color white{1.0, 1.0, 1.0, 1.0};
inline constexpr platform::color red{1.0, 0.0, 0.0, 1.0};
}  // namespace action_colors

// A record built afresh for the type, not the shared one: images are looked
// up in the resources as they are now. `VKOActionUtility::ui_info` caches it.
VKOActionUIInfo make_action_ui_info(vko_action_type type);
