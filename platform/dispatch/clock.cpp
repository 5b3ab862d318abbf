#include "platform/dispatch/clock.h"

#include <mutex>

#include "platform/dispatch/timer_service.h"

namespace platform {

namespace {
class steady final : public clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool is_manual() const override { return false; }
};

// Both live as long as the process: the timer thread reads the clock
// whenever it wakes, also while static objects are destroyed at exit.
std::mutex& clock_mutex() {
    static std::mutex& m = *new std::mutex();
    return m;
}

std::shared_ptr<clock>& installed() {
    static std::shared_ptr<clock>& c = *new std::shared_ptr<clock>(std::make_shared<steady>());
    return c;
}
}  // namespace

manual_clock::manual_clock()
    : ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

clock::time_point manual_clock::now() const {
    return time_point(duration(ticks_.load()));
}

void manual_clock::advance(duration by) {
    ticks_.fetch_add(by.count());
    detail::timer_service::instance().poke();
}

std::shared_ptr<clock> current_clock() {
    std::lock_guard lock(clock_mutex());
    return installed();
}

void set_clock(std::shared_ptr<clock> c) {
    {
        std::lock_guard lock(clock_mutex());
        installed() = c ? std::move(c) : std::make_shared<steady>();
    }
    detail::timer_service::instance().poke();
}

}  // namespace platform
