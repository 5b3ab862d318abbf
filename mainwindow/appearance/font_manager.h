// Fonts by name and size for the layer views, from a bounded cache. A name is
// "Family-Weight" ("SFProDisplay-Semibold"); when no installed family has
// that name the desktop's UI font is used at the same size and weight, so a
// missing face keeps the look's hierarchy. Safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/layer/text.h"

class VKOFontManager {
  public:
    static VKOFontManager& shared();

    // The cache key: name, "_" and the size in its shortest form with at
    // least one decimal ("SFProDisplay-Regular_13.0").
    static std::string font_key(std::string_view name, double size);
    // "Family-Weight" split into the family and a CSS weight (400 when the
    // part after the last "-" names no weight; then it belongs to the family).
    static std::pair<std::string, int> parse_name(std::string_view name);
    // Whether Pango knows an installed family of that name (case-insensitive).
    static bool family_installed(std::string_view family);

    platform::font get_font(std::string_view name, double size);

    // At most `limit` entries; the least recently used go first.
    void set_count_limit(std::size_t limit);
    std::size_t count() const;
    bool cached(std::string_view name, double size) const;

  private:
    using entry = std::pair<std::string, platform::font>;
    // Drops the least recently used entries above the limit; mutex_ held.
    void trim();

    mutable std::mutex mutex_;
    std::size_t limit_ = 0;
    std::list<entry> order_;
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
};
