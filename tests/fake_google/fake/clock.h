// The fake's notion of now, for internalDate, token expiry, history and the
// quota: follows the system clock until a test sets it, then stands still
// except when advanced. A benchmark that lets waits pass without waiting
// skips them: the clock runs on from the system clock that much ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fake_google {

class fake_clock {
  public:
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    std::int64_t now_ms() const {
        std::lock_guard lock(mutex_);
        if (fixed_) return *fixed_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               skipped_;
    }
    void set_ms(std::int64_t ms) {
        std::lock_guard lock(mutex_);
        fixed_ = ms;
    }
    void advance_ms(std::int64_t ms) {
        auto base = now_ms();
        std::lock_guard lock(mutex_);
        fixed_ = base + ms;
    }

    void skip_ms(std::int64_t ms) {
        std::lock_guard lock(mutex_);
        if (fixed_)
            *fixed_ += ms;
        else
            skipped_ += ms;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::int64_t> fixed_;
    std::int64_t skipped_ = 0;
};

}  // namespace fake_google
