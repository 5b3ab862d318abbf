// A repeating timer: calls its handler on a queue every `interval` of the
// current clock while started. Firings keep to the schedule set by start();
// one that falls behind is moved to one interval from now instead of catching
// up in a burst. pause() stops further calls until the next start(). The
// destructor stops the timer for good and waits for a handler that is running
// on another thread, so no call reaches a destroyed owner.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform {

class repeating_timer {
  public:
    repeating_timer(clock::duration interval, dispatch_queue queue, std::function<void()> handler);
    ~repeating_timer();
    repeating_timer(const repeating_timer&) = delete;
    repeating_timer& operator=(const repeating_timer&) = delete;

    // The first call comes one interval after start(). Starting a running
    // timer changes nothing.
    void start();
    void pause();
    bool is_running() const;

  private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace platform
