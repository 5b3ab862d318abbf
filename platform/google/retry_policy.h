// When and after how long the REST client sends a failed request again.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

struct retry_policy {
    int max_retries = 4;  // sends after the first
    std::chrono::milliseconds initial_delay{1000};
    double multiplier = 2.0;
    // The longest wait: a Retry-After beyond it makes the request fail now,
    // and the caller's own retry takes over later.
    std::chrono::milliseconds max_delay{60'000};

    // The wait before retry number `retry` (0 for the first retry), or none
    // when the request is not to be sent again.
    std::optional<std::chrono::milliseconds> delay(
        int retry, std::optional<std::chrono::seconds> retry_after) const;
};

}  // namespace platform
