/*
 * Maps each command to its script name and back through one table, read by index one way and
 * searched from the start the other.
 */
#include "composer/editor/editor_command.h"

#include <array>

namespace {

// Order must follow the enum: bold is case 4 and its name sits at index 4.
constexpr std::array<std::string_view, 26> k_raw_values = {
    "vko_command",    "backup_range", "restore_range", "change_signature",  "bold",
    "italic",         "underline",    "strikethrough", "justifyLeft",       "justifyCenter",
    "justifyRight",   "indent",       "outdent",       "increaseFontSize",  "decreaseFontSize",
    "fontName",       "fontSize",     "foreColor",     "insertOrderedList", "insertUnorderedList",
    "insert_link",    "insert_html",  "insert_image",  "attach_file",       "spacer",
    "style_with_css",
};

}  // namespace

// A value past 25 makes at() throw std::out_of_range.
std::string_view raw_value(editor_command command) {
    return k_raw_values.at(static_cast<std::size_t>(command));
}

std::optional<editor_command> editor_command_from_raw(std::string_view raw) {
    for (std::size_t i = 0; i < k_raw_values.size(); ++i)
        if (k_raw_values[i] == raw) return static_cast<editor_command>(i);
    return std::nullopt;
}
