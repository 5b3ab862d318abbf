// The picture of the empty-inbox page: the picture for today's day of the
// year when one lies in the program's own picture folder, else one drawn at
// random from the pictures delivered with the program. A picture's file name
// carries its author after the last "@" ("017-dunes@mara.png" is by mara).
//
// The delivered folder holds the pictures and "index.txt" (one file name a
// line). Main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layer/image.h"

struct VKOInboxKovaImage {
    std::shared_ptr<const platform::image> image;
    // "@" and the author.
    std::optional<std::string> author;
    std::optional<std::filesystem::path> path;
};

class VKOInboxKovaImageManager {
  public:
    static VKOInboxKovaImageManager& shared();

    // The delivered pictures: "InboxKovaImages" of the resources.
    static std::filesystem::path bundled_folder();

    // Set before the first use; tests point them elsewhere.
    std::filesystem::path delivered_folder = bundled_folder();
    std::optional<std::filesystem::path> app_path;

    std::optional<std::string> image_cache_path;
    std::vector<std::string> image_cache_index;
    std::optional<std::string> current_image_name;
    std::optional<std::string> current_author;

    // Reads "index.txt" (names trimmed, empty lines skipped); an unreadable
    // file leaves the index empty.
    void load_image_index();
    // Makes "<app_path>/InboxKovaImages"; a failure is logged and leaves
    // image_cache_path empty.
    void create_image_cache_path();

    // The first index entry (compared in lower case, returned as written)
    // that starts with the day of the year modulo 366 in three digits.
    std::optional<std::string> todays_image_name(int day_of_year) const;
    std::optional<std::string> todays_image_name() const;
    VKOInboxKovaImage current_image_path();
    // The file current_image_path would load, chosen by the same rules but
    // not decoded: the page that shows it needs only its file.
    std::optional<std::filesystem::path> current_image_file();
    // One of the delivered pictures, drawn uniformly; only image files take part.
    VKOInboxKovaImage random_bundle_image();
    std::optional<std::filesystem::path> random_bundle_file() const;
    VKOInboxKovaImage load_image(const std::filesystem::path& path);

    // The author part of a file name: after the last "@", without extension.
    static std::string author_of(const std::string& file_name);

  private:
    void remember_current(const std::filesystem::path& path);
};
