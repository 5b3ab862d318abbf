// What a swipe of table rows offers and how a removed row leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/color.h"

// One action offered on one side of a swipe.
struct VKOLMNTableSwipeActionInfo {
    std::string swipe_action_name;
    platform::color swipe_action_color;
    // The action's identifier (the thread list puts the action type's raw value here).
    std::string swipe_action_code;
};

// The actions of one swipe; none on a side means rows cannot go that way.
struct VKOLMNTableSwipeActions {
    std::shared_ptr<VKOLMNTableSwipeActionInfo> swipe_action_info_toward_left;
    std::shared_ptr<VKOLMNTableSwipeActionInfo> swipe_action_info_toward_right;

    const std::shared_ptr<VKOLMNTableSwipeActionInfo>& info(bool toward_left) const {
        return toward_left ? swipe_action_info_toward_left : swipe_action_info_toward_right;
    }
};

// How a removed row leaves the table.
struct VKOLMNTableAnimation {
    bool toward_left = false;
    bool should_animate = true;
    // Slide the cell off sideways over the swipe background instead of the whole row.
    bool should_animate_cell = false;
    std::shared_ptr<VKOLMNTableSwipeActions> swipe_animations;
};

// How the last swipe of a row ended; `left` and `right` mean it slid out.
enum class row_action_type : std::uint8_t {
    none = 0,
    cancel = 1,
    left = 2,
    right = 3,
    external = 4
};
