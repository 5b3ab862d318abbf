// Whether the mail service's host can be reached, for the rest of the
// application: listeners hear of every change on the main thread. The first
// report of a listening period that began with the host reachable only says
// what is already known and is swallowed, once per process.
#pragma once

#include <memory>

#include "platform/foundation/multicast.h"
#include "platform/net/reachability_monitor.h"

class VKOReachabilityProtocol {
  public:
    virtual ~VKOReachabilityProtocol() = default;
    virtual void reachability_changed(bool reachable) = 0;
};

class VKOReachability {
  public:
    // Watches the host of the Gmail service.
    static VKOReachability& shared();

    // `monitor` may be empty: listening then has no effect.
    explicit VKOReachability(std::unique_ptr<platform::reachability_monitor> monitor);

    bool first = true;
    bool listening = false;
    bool was_reachable = true;
    platform::multicast<VKOReachabilityProtocol> multi_delegate;

    void start_listening();
    void stop_listening();
    void status_changed(const platform::reachability_status& status);
    // False without a monitor.
    bool reachable_now() const;

  private:
    std::unique_ptr<platform::reachability_monitor> manager_;
};
