/*
 * Maps each picture source to its text name and back; the way back compares against the same
 * switch, so each name is spelled once.
 */
#include "people/icon_types.h"

std::string_view raw_value(icon_module_type type) {
    switch (type) {
        case icon_module_type::icon_contacts:
            return "Contact";
        case icon_module_type::icon_gravatar:
            return "Gravatar";
        case icon_module_type::icon_gmail:
            return "Gmail";
        case icon_module_type::icon_storage:
            return "Storage";
    }
    // Reached only by a number outside the four enumerators, as a cast can give.
    return "Contact";
}

std::optional<icon_module_type> icon_module_type_from_raw(std::string_view raw) {
    for (auto type : {icon_module_type::icon_contacts, icon_module_type::icon_gravatar,
                      icon_module_type::icon_gmail, icon_module_type::icon_storage})
        if (raw_value(type) == raw) return type;
    return std::nullopt;
}
