// Whether the mail service's host can be reached, and the reports of its
// changes. The desktop's own monitor (GNetworkMonitor, which follows
// NetworkManager where it runs and the routing table otherwise) answers for
// the host itself: its name is resolved and its addresses matched against the
// networks that have a route. It never connects to the host.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace platform {

struct reachability_status {
    enum class state { unknown, not_reachable, reachable };
    state value = state::unknown;
    // The kind of connection when reachable: "full", "limited", "portal" or
    // "local", with ", metered" when the network is metered.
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
    // Starts reporting on the main queue: once as soon as the status at start
    // is known, then at every change, until stop(). Starting a started monitor
    // replaces its report.
    virtual void start(report on_change) = 0;
    virtual void stop() = 0;
};

// A monitor of the host of `address` (a URL such as "https://host:port/…", or
// a bare host name) through `network`, the desktop's default monitor when
// null. Call on the main thread. Until the first answer for the host has come,
// the status says whether any network is up.
std::unique_ptr<reachability_monitor> make_network_reachability_monitor(
    const std::string& address, GNetworkMonitor* network = nullptr);

}  // namespace platform
