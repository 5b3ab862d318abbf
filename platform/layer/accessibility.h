// What a drawn layer tells assistive technologies. The layers are painted
// into one picture, so the widget showing a tree asks its layers for these
// descriptions and keeps stand-in accessible objects in step with them.
//
// A layer takes part by deriving from accessible_layer as well; the others
// are passed through, their sublayers still asked.
#pragma once

#include <optional>
#include <string>

namespace platform {

class layer;

enum class accessible_role { list, list_item, button, toggle_button };

struct accessible_description {
    accessible_role role = accessible_role::list_item;
    std::string name;
    // None: the item cannot be selected at all.
    std::optional<bool> selected;
    // Toggle buttons only.
    bool pressed = false;
    bool enabled = true;
    // Lists only.
    bool multi_selectable = false;
    // Where the keys go inside the drawn tree (the lead row of the list that
    // takes them): the widget moves its keyboard focus onto this item's
    // stand-in, so screen readers follow the drawn selection.
    bool focused = false;

    bool operator==(const accessible_description&) const = default;
};

class accessible_layer {
  public:
    virtual ~accessible_layer() = default;
    // None keeps the layer itself out of the tree (its sublayers may still be in).
    virtual std::optional<accessible_description> accessibility() const = 0;
};

// The strings the shown text layers at and below `l` draw, in reading order
// (top to bottom, then left to right), joined by ", ".
std::string drawn_text(const layer& l);

}  // namespace platform
