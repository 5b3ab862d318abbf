// VKORepeater: the repeating timer of every periodic task. Calls its handler
// with itself on `queue` (the global queue when none is given) every
// `interval` seconds while started; it keeps firing whether or not the
// application is active. pause() stops it until the next start(); releasing
// the repeater stops it for good (a handler running on another thread is
// waited for; a handler may release its own repeater).
//
// `tolerance` is the lateness the caller allows; the timer fires on time and
// only reports it.
#pragma once

#include <functional>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

class VKORepeater {
  public:
    using handler = std::function<void(VKORepeater&)>;

    VKORepeater(double interval, double tolerance, platform::dispatch_queue queue, handler on_fire);
    VKORepeater(const VKORepeater&) = delete;
    VKORepeater& operator=(const VKORepeater&) = delete;

    void start() { timer_.start(); }
    void pause() { timer_.pause(); }
    // Handlers for the application's activity notifications. Nothing
    // subscribes a repeater to them today, so repeaters keep firing while the
    // application is inactive.
    void app_moved_to_background() { pause(); }
    void app_moved_to_foreground() { start(); }
    bool is_running() const { return timer_.is_running(); }
    double interval() const { return interval_; }
    double tolerance() const { return tolerance_; }

  private:
    double interval_;
    double tolerance_;
    handler handler_;
    platform::repeating_timer timer_;  // last: stopped before the handler goes
};
