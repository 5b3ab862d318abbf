// VKOPersonModuleIcon: the stand-by avatar of a person without a picture: a
// square of one colour, picked from the person's key, with the first letter
// of the name (or of the address) in white. Each is drawn once, kept in
// memory and written as a PNG into the "Person" folder, from which later runs
// load it.
//
// Thread-safe: the look-up queue calls it off the main thread; drawings take
// turns on one font map.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/utilities/lru_cache.h"
#include "people/icon_types.h"
#include "platform/foundation/color.h"

class VKOPersonModuleIcon {
  public:
    static constexpr double image_side = 40.0;

    VKOPersonModuleIcon();

    // The initials picture and its file; none without a key or a folder.
    std::optional<VKOImagePath> person_image(const std::string& mail, const std::string& user_name,
                                             bool bw);

    // The name without punctuation at its ends (else the address), "_p_",
    // its first character in lower case, and "_bw" for the grey variant;
    // none when that text is empty.
    static std::optional<std::string> person_key(std::string_view mail, std::string_view user_name,
                                                 bool bw);
    // The file of a key inside `path`; none without a folder.
    std::optional<std::string> person_file_path(const std::string& key) const;
    std::shared_ptr<const VKOImage> draw_person_image(const std::string& key) const;
    // The row picked by the key's bytes (each as a signed byte) in the
    // table; none for an empty key.
    std::optional<platform::color> person_color(std::string_view key) const;
    static void write_person_png(const std::string& path, const VKOImage& image);

    // The folder of the person files; set by the icon manager once it exists.
    void set_path(std::optional<std::string> folder);
    std::optional<std::string> path() const;

    const std::vector<platform::color>& person_colors() const { return person_colors_; }
    VKOLruCache<std::string, VKOImagePath> image_cache{100};

  private:
    void fill_person_colors();

    std::vector<platform::color> person_colors_;
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
};
