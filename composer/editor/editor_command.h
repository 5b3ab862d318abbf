// The editor's command vocabulary: each case's raw value is the name the
// editor page receives in the `command` field of vko_command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class editor_command {
    command,
    backup_range,
    restore_range,
    change_signature,
    bold,
    italic,
    underline,
    strikethrough,
    justify_left,
    justify_center,
    justify_right,
    indent,
    outdent,
    increase_font_size,
    decrease_font_size,
    font_name,
    font_size,
    fore_color,
    insert_ordered_list,
    insert_unordered_list,
    insert_link,
    insert_html,
    insert_image,
    attach_file,
    spacer,
    style_with_css,
};

std::string_view raw_value(editor_command command);
// Exact match, letter case included; none for any other text.
std::optional<editor_command> editor_command_from_raw(std::string_view raw);
