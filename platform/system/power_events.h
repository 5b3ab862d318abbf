// The machine's power events: about to power off, about to sleep, woken up.
// On Linux they come from logind's PrepareForShutdown and PrepareForSleep
// signals on the system bus.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class power_events {
  public:
    struct handlers {
        std::function<void()> will_power_off;
        std::function<void()> will_sleep;
        std::function<void()> did_wake;
    };

    virtual ~power_events() = default;
    // Starts delivering the events, on the thread whose main context is the
    // default one when start() is called. Called once.
    virtual void start(handlers on_event) = 0;
};

// logind's signals. Without a system bus or logind nothing is ever delivered
// (a warning says so); start() never blocks on the bus.
std::unique_ptr<power_events> make_logind_power_events();

}  // namespace platform
