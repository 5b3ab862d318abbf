#include "google/gmail_palette.h"

#include "Core/utilities/color_utilities.h"

VKOGmailLabelColor::VKOGmailLabelColor(std::string name, std::string hex)
    : name(std::move(name)), hex(std::move(hex)) {}

platform::color VKOGmailLabelColor::color() const {
    std::call_once(once_,
                   [this] { color_ = color_from_hex_string(hex, 1.0).value_or(light_gray); });
    return color_;
}

VKOGmailPalette& VKOGmailPalette::shared() {
    static VKOGmailPalette palette;
    return palette;
}

void VKOGmailPalette::load_palette() {
    static const std::pair<const char*, const char*> table[] = {
        {"Black", "#000000"},      {"Gray", "#999999"},   {"Red", "#fb4c2f"},
        {"Orange", "#ffad47"},     {"Yellow", "#fad165"}, {"Green", "#16a766"},
        {"Lime Green", "#43d692"}, {"Blue", "#4a86e8"},   {"Purple", "#a479e2"},
        {"Pink", "#f691b3"},
    };
    for (const auto& [name, hex] : table) {
        auto entry = std::make_shared<VKOGmailLabelColor>(name, hex);
        map_[entry->hex] = entry;
        colors_.push_back(std::move(entry));
    }
}

const std::vector<std::shared_ptr<VKOGmailLabelColor>>& VKOGmailPalette::my_gmail_label_colors() {
    std::call_once(loaded_, [this] { load_palette(); });
    return colors_;
}

const std::map<std::string, std::shared_ptr<VKOGmailLabelColor>>&
VKOGmailPalette::my_gmail_label_colors_map() {
    std::call_once(loaded_, [this] { load_palette(); });
    return map_;
}

std::shared_ptr<VKOGmailLabelColor> VKOGmailPalette::entry(const std::optional<std::string>& hex) {
    if (!hex) return nullptr;
    const auto& map = my_gmail_label_colors_map();
    auto it = map.find(*hex);
    return it == map.end() ? nullptr : it->second;
}
