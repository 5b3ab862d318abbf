/*
 * Computes an exponential wait, capped at max_delay, that a server's Retry-After may lengthen but
 * not shorten.
 */
#include "platform/google/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::optional<std::chrono::milliseconds> retry_policy::delay(
    int retry, std::optional<std::chrono::seconds> retry_after) const {
    if (retry < 0 || retry >= max_retries) return std::nullopt;
    auto backoff = std::chrono::milliseconds(static_cast<long long>(
        static_cast<double>(initial_delay.count()) * std::pow(multiplier, retry)));
    // With the defaults, retries 0 to 3 wait 1000, 2000, 4000 and 8000 ms; a Retry-After of 5
    // seconds raises retry 1 to 5000.
    backoff = std::min(backoff, max_delay);
    if (!retry_after) return backoff;
    auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_after);
    if (asked > max_delay) return std::nullopt;
    return std::max(backoff, asked);
}

}  // namespace platform
