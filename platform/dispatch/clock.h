// The clock that dispatch timers read. Production code runs on the steady
// clock; tests install a manual_clock and move time forward by hand so that
// timers fire without any real waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace platform {

class clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~clock() = default;
    virtual time_point now() const = 0;
    // A manual clock moves only when told to, so a timer thread must not wait
    // on real time for it: it waits until the clock is advanced.
    virtual bool is_manual() const = 0;
};

// Starts at the steady clock's present and moves only by advance(), which also
// wakes the timers so that every timer now due fires (on its queue, soon after).
class manual_clock final : public clock {
  public:
    manual_clock();
    time_point now() const override;
    bool is_manual() const override { return true; }
    void advance(duration by);

  private:
    std::atomic<duration::rep> ticks_;
};

// The clock timers are scheduled and fired by; the steady clock unless a test
// installed another. set_clock(nullptr) restores the steady clock.
std::shared_ptr<clock> current_clock();
void set_clock(std::shared_ptr<clock> c);

}  // namespace platform
