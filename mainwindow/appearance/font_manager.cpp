/*
 * Resolves font names to platform fonts through a least-recently-used cache. `order_` holds the
 * entries with the latest used in front, and `index_` maps each key to its list node; both change
 * together under `mutex_`. On a miss, get_font parses the name, asks Pango for the family and
 * stores the result.
 */
#include "mainwindow/appearance/font_manager.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Zero means the word names no weight; parse_name relies on this, so no entry may have weight 0.
int weight_of(std::string_view word) {
    static const std::array<std::pair<std::string_view, int>, 12> weights = {{
        {"thin", 100},
        {"ultralight", 200},
        {"extralight", 200},
        {"light", 300},
        {"regular", 400},
        {"normal", 400},
        {"medium", 500},
        {"semibold", 600},
        {"demibold", 600},
        {"bold", 700},
        {"heavy", 800},
        {"black", 900},
    }};
    const std::string key = lower(word);
    for (const auto& [name, weight] : weights)
        if (name == key) return weight;
    return 0;
}

}  // namespace

VKOFontManager& VKOFontManager::shared() {
    static VKOFontManager manager;
    return manager;
}

std::string VKOFontManager::font_key(std::string_view name, double size) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), size);
    std::string number(buffer.data(), ec == std::errc() ? end : buffer.data());
    // Only plain whole numbers get the suffix: 13 becomes "13.0", while 12.5 and exponent forms
    // stay as they are.
    if (number.find_first_of(".eE") == std::string::npos &&
        number.find_first_not_of("-0123456789") == std::string::npos)
        number += ".0";
    return std::string(name) + "_" + number;
}

// "Noto-Sans-Bold" gives "Noto-Sans" and 700; "Foo-Italic" stays whole with 400.
std::pair<std::string, int> VKOFontManager::parse_name(std::string_view name) {
    const auto dash = name.rfind('-');
    if (dash != std::string_view::npos) {
        if (int weight = weight_of(name.substr(dash + 1)))
            return {std::string(name.substr(0, dash)), weight};
    }
    return {std::string(name), 400};
}

bool VKOFontManager::family_installed(std::string_view family) {
    if (family.empty()) return false;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** families = nullptr;
    int n = 0;
    pango_font_map_list_families(map, &families, &n);
    const std::string wanted = lower(family);
    bool found = false;
    for (int i = 0; i < n && !found; ++i)
        found = lower(pango_font_family_get_name(families[i])) == wanted;
    // Frees only the array, which is the caller's; the families belong to Pango.
    g_free(families);
    return found;
}

platform::font VKOFontManager::get_font(std::string_view name, double size) {
    const std::string key = font_key(name, size);
    {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            // splice moves the node without invalidating iterators, so `index_` needs no update.
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
    }
    // Made outside the lock: asking Pango may take a while the first time.
    auto [family, weight] = parse_name(name);
    platform::font font = family_installed(family) ? platform::font{family, size, weight}
                                                   : platform::font::system(size, weight);
    std::lock_guard lock(mutex_);
    // Another thread may have stored this key while the lock was free. A second node for it would
    // leave the older one unindexed, and trimming that one would erase the newer one's index
    // entry.
    if (auto it = index_.find(key); it != index_.end()) return it->second->second;
    order_.emplace_front(key, font);
    index_[key] = order_.begin();
    trim();
    return font;
}

void VKOFontManager::set_count_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    trim();
}

void VKOFontManager::trim() {
    // A limit of 0 means unbounded. With any other limit a new entry, being in front, survives its
    // own trim.
    while (limit_ && order_.size() > limit_) {
        // The index entry goes first, because its key is read from the node that is removed next.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

std::size_t VKOFontManager::count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

bool VKOFontManager::cached(std::string_view name, double size) const {
    std::lock_guard lock(mutex_);
    // Leaves the order alone, so asking does not save an entry from being dropped.
    return index_.count(font_key(name, size)) != 0;
}
