// One thread that keeps the pending deadlines of every dispatch timer and
// fires each when the current clock reaches it. A firing only posts work to a
// queue, so the thread never runs user code for long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/clock.h"

namespace platform::detail {

class timer_service {
  public:
    static timer_service& instance();

    // `fire` runs on the timer thread once current_clock() reaches `deadline`.
    void schedule(clock::time_point deadline, std::function<void()> fire);
    // Re-reads the clock (after a manual advance or a change of clock).
    void poke();
    // How many timers wait: a test that moves a manual clock first waits for
    // the timer it means to fire, which is scheduled on another thread.
    std::size_t waiting();

  private:
    timer_service();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    // Ordered by deadline, then by scheduling order.
    std::map<std::pair<clock::time_point, std::uint64_t>, std::function<void()>> pending_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace platform::detail
