/*
 * Chooses the picture for the empty-inbox page and remembers its name and author. The index read
 * from the delivered folder supplies today's name, the file itself is looked for under
 * image_cache_path, and when either is lacking a random delivered picture takes its place.
 * load_image_index() and create_image_cache_path() must therefore have run before today's picture
 * can be chosen; nothing here calls them. Both ways of choosing end in remember_current() once a
 * file is used.
 */
#include "mainwindow/inbox/inbox_image_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "platform/foundation/bundle.h"

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The extension is compared in lower case, so "A.PNG" counts. An entry whose type cannot be read
// is treated as no picture.
bool is_image_file(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return false;
    const std::string ext = lower(entry.path().extension().string());
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".svg" || ext == ".webp";
}

}  // namespace

VKOInboxKovaImageManager& VKOInboxKovaImageManager::shared() {
    static VKOInboxKovaImageManager manager;
    return manager;
}

std::filesystem::path VKOInboxKovaImageManager::bundled_folder() {
    return platform::bundle_resource_folder() / "InboxKovaImages";
}

void VKOInboxKovaImageManager::load_image_index() {
    std::vector<std::string> index;
    std::ifstream in(delivered_folder / "index.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        index.push_back(line.substr(first, last - first + 1));
    }
    image_cache_index = std::move(index);
}

void VKOInboxKovaImageManager::create_image_cache_path() {
    // A path set beforehand wins over the configured one. With neither, image_cache_path stays
    // unset and today's picture is never looked for.
    if (!app_path) app_path = VKOConfig::shared().app_path;
    if (!app_path) return;
    const auto folder = *app_path / "InboxKovaImages";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        log_error("create inbox kova path " + ec.message());
        return;
    }
    image_cache_path = folder.string();
}

std::optional<std::string> VKOInboxKovaImageManager::todays_image_name(int day_of_year) const {
    char prefix[8];
    // Adding 366 before the second modulo keeps negative days in range: 17 gives "017", 366 gives
    // "000" and -1 gives "365". Three digits always fit the buffer.
    std::snprintf(prefix, sizeof prefix, "%03d", ((day_of_year % 366) + 366) % 366);
    // Index order decides when several names share the day's prefix.
    for (const auto& name : image_cache_index)
        if (lower(name).rfind(prefix, 0) == 0) return name;
    return std::nullopt;
}

std::optional<std::string> VKOInboxKovaImageManager::todays_image_name() const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_yday counts from 0, so 1 January becomes day 1 and looks for "001"; the last day of a
    // leap year is 366 and looks for "000".
    return todays_image_name(local.tm_yday + 1);
}

VKOInboxKovaImage VKOInboxKovaImageManager::current_image_path() {
    const auto file = current_image_file();
    return file ? load_image(*file) : VKOInboxKovaImage{};
}

// A name in the index is not enough: if its file is missing, the random pick steps in. The choice
// is remembered here too, for callers that never decode the picture.
std::optional<std::filesystem::path> VKOInboxKovaImageManager::current_image_file() {
    std::optional<std::filesystem::path> file;
    if (auto name = todays_image_name(); name && image_cache_path) {
        const auto candidate = std::filesystem::path(*image_cache_path) / *name;
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) file = candidate;
    }
    if (!file) file = random_bundle_file();
    if (file) remember_current(*file);
    return file;
}

VKOInboxKovaImage VKOInboxKovaImageManager::random_bundle_image() {
    const auto file = random_bundle_file();
    return file ? load_image(*file) : VKOInboxKovaImage{};
}

std::optional<std::filesystem::path> VKOInboxKovaImageManager::random_bundle_file() const {
    std::vector<std::filesystem::path> images;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(delivered_folder, ec))
        if (is_image_file(entry)) images.push_back(entry.path());
    // Besides an unreadable folder this catches an empty list, for which size() - 1 below would
    // wrap round to a huge number.
    if (ec || images.empty()) return std::nullopt;
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, images.size() - 1);
    return images[pick(source)];
}

VKOInboxKovaImage VKOInboxKovaImageManager::load_image(const std::filesystem::path& path) {
    // Must come first: it sets current_author, which the next line dereferences.
    remember_current(path);
    return {platform::image::from_file(path), "@" + *current_author, path};
}

void VKOInboxKovaImageManager::remember_current(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    current_image_name = name;
    current_author = author_of(name);
}

std::string VKOInboxKovaImageManager::author_of(const std::string& file_name) {
    const auto at = file_name.rfind('@');
    const std::string last = at == std::string::npos ? file_name : file_name.substr(at + 1);
    return std::filesystem::path(last).stem().string();
}
