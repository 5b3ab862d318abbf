// The machine's power events for the rest of the application: power-off,
// sleep and wake, passed on to listeners on the main thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/foundation/multicast.h"
#include "platform/system/power_events.h"

class VKOAppLifeCycleProtocol {
  public:
    virtual ~VKOAppLifeCycleProtocol() = default;
    virtual void app_will_power_off() = 0;
    virtual void app_will_sleep() = 0;
    virtual void app_did_wake() = 0;
};

class VKOAppLifeCycle {
  public:
    static VKOAppLifeCycle& shared();

    // Set when the user chose to finish pending work and quit: the next
    // termination request then proceeds at once. Main thread.
    bool terminating = false;

    platform::multicast<VKOAppLifeCycleProtocol> life_cycle_multi_delegatex;

    // Starts following logind; called once, on the main thread.
    void start();
    // The same with another source of the events (tests).
    void start(std::unique_ptr<platform::power_events> source);

  private:
    std::unique_ptr<platform::power_events> source_;
};
