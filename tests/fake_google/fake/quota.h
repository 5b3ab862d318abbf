// Gmail's per-user quota: each call costs units by its method, a user may
// spend a budget of units per second of the fake's clock, and a call beyond
// it is answered 429 rateLimitExceeded with Retry-After (whole seconds to
// the next window). Batch parts are counted one by one; the batch envelope
// costs nothing. Off until a test or benchmark turns it on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fake_google {

class quota_meter {
  public:
    void enable(int units_per_second = 250);
    void disable();
    bool enabled() const;

    // The units of a Gmail call; none for a path outside the Gmail API.
    static std::optional<int> units(const std::string& method, const std::string& path);

    // Charges the call to the user's window of `now_ms`; when it does not
    // fit, charges nothing and answers the seconds to wait.
    std::optional<int> charge(const std::string& user, int units, std::int64_t now_ms);

  private:
    struct window {
        std::int64_t second = 0;
        int used = 0;
    };
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int budget_ = 250;
    std::map<std::string, window> windows_;
};

}  // namespace fake_google
