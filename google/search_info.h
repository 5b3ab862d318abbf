// One search request of the user, as the Gmail list requests read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class VKOFolder;

struct VKOSearchInfo {
    std::optional<std::string> search_string;
    std::optional<std::string> suggestion_search_string;
    // The search comes from a suggestion: its text is suggestion_search_string.
    bool suggestion = false;
    // The folder the search runs in.
    std::shared_ptr<VKOFolder> folder;
    // Grows with every search; threads a search lists carry its number.
    std::int64_t search_index = 0;
};
