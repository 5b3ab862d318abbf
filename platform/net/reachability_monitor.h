// Whether the network that leads to a host is up, and the reports of its
// changes. The desktop's own monitor (GNetworkMonitor, which follows
// NetworkManager where it runs and the routing table otherwise) answers; it
// looks at the network only and never connects to the host.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

struct reachability_status {
    enum class state { unknown, not_reachable, reachable };
    state value = state::unknown;
    // The kind of connection when reachable: "full", "limited" or "portal",
    // with ", metered" when the network is metered.
    std::string connection;

    bool reachable() const { return value == state::reachable; }
};

// "unknown", "not reachable" or "reachable (<connection>)".
std::string describe(const reachability_status& status);

class reachability_monitor {
  public:
    using report = std::function<void(const reachability_status&)>;

    virtual ~reachability_monitor() = default;
    // The status now.
    virtual reachability_status status() const = 0;
    // Starts reporting on the main queue: once right away with the status at
    // start, then at every change, until stop(). Starting a started monitor
    // replaces its report.
    virtual void start(report on_change) = 0;
    virtual void stop() = 0;
};

// A monitor of the default network for `host`; call on the main thread.
std::unique_ptr<reachability_monitor> make_network_reachability_monitor(std::string host);

}  // namespace platform
