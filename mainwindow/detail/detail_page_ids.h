// Identifiers as the thread page carries them: a message's or an address's
// zguid with every "-" made "_" (its page form); folder zguids travel
// unchanged.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

namespace detail_page {

inline std::string page_form(const std::optional<std::string>& zguid) {
    std::string id = zguid.value_or("");
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

inline std::string stored_form(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

}  // namespace detail_page
