// One search request of the user: made and filled by the search controller
// on the main thread, then read unchanged by the search and refresh queues,
// which carry it by value (every copy holds the same request). Gmail is
// asked with its text as the q value only; the store learns of it through
// `search_index` alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class VKOFolder;

struct VKOSearchInfo {
    // Page sizes of the Gmail listing.
    static constexpr std::uint32_t normal_page_size = 50;
    static constexpr std::uint32_t suggestion_page_size = 20;

    // The query as typed, normalised; empty, not absent, for the first
    // search of a searching period.
    std::optional<std::string> search_string;
    std::optional<std::string> suggestion_search_string;
    // The search comes from a suggestion: its text is
    // suggestion_search_string, and its results also make suggestion rows.
    bool suggestion = false;
    // The folder in whose account the search runs. Background queues use
    // only its identity, to find their own copy in a transaction.
    std::shared_ptr<VKOFolder> folder;
    // The number of the search: 1 for the first of a searching period, one
    // more for each later one. Threads the search lists carry it.
    std::int64_t search_index = 0;
    // Threads are listed (and downloaded whole); false lists messages.
    bool list_thread = true;
    // The page size of the listing.
    std::uint32_t max_result = normal_page_size;

    // A search request for `text`, numbered `index`.
    static VKOSearchInfo typed(std::string text, std::int64_t index,
                               std::shared_ptr<VKOFolder> folder = nullptr) {
        VKOSearchInfo info;
        info.search_string = std::move(text);
        info.search_index = index;
        info.folder = std::move(folder);
        return info;
    }
    // A suggestion search: `query` is sent as is, pages are smaller.
    static VKOSearchInfo suggested(std::string query, std::int64_t index,
                                   std::shared_ptr<VKOFolder> folder = nullptr) {
        VKOSearchInfo info;
        info.suggestion_search_string = std::move(query);
        info.suggestion = true;
        info.search_index = index;
        info.max_result = suggestion_page_size;
        info.folder = std::move(folder);
        return info;
    }
};
