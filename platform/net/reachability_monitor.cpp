#include "platform/net/reachability_monitor.h"

#include <gio/gio.h>

#include "platform/dispatch/queue.h"

namespace platform {

std::string describe(const reachability_status& status) {
    switch (status.value) {
        case reachability_status::state::unknown:
            return "unknown";
        case reachability_status::state::not_reachable:
            return "not reachable";
        case reachability_status::state::reachable:
            break;
    }
    return "reachable (" + status.connection + ")";
}

namespace {

class network_monitor final : public reachability_monitor {
  public:
    explicit network_monitor(std::string host)
        : host_(std::move(host)), monitor_(g_network_monitor_get_default()) {}

    ~network_monitor() override { stop(); }

    reachability_status status() const override {
        reachability_status status;
        if (!monitor_) return status;
        if (!g_network_monitor_get_network_available(monitor_)) {
            status.value = reachability_status::state::not_reachable;
            return status;
        }
        switch (g_network_monitor_get_connectivity(monitor_)) {
            case G_NETWORK_CONNECTIVITY_LOCAL:
                status.value = reachability_status::state::not_reachable;
                return status;
            case G_NETWORK_CONNECTIVITY_LIMITED:
                status.connection = "limited";
                break;
            case G_NETWORK_CONNECTIVITY_PORTAL:
                status.connection = "portal";
                break;
            case G_NETWORK_CONNECTIVITY_FULL:
                status.connection = "full";
                break;
        }
        if (g_network_monitor_get_network_metered(monitor_)) status.connection += ", metered";
        status.value = reachability_status::state::reachable;
        return status;
    }

    void start(report on_change) override {
        stop();
        report_ = std::move(on_change);
        if (monitor_) {
            handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&changed), this);
        }
        // The first report comes right away, as the status at start.
        auto alive = alive_;
        main_queue().async([this, alive] {
            if (*alive && report_) report_(status());
        });
    }

    void stop() override {
        if (handler_ != 0) {
            g_signal_handler_disconnect(monitor_, handler_);
            handler_ = 0;
        }
        *alive_ = false;
        alive_ = std::make_shared<bool>(true);
        report_ = nullptr;
    }

  private:
    static void changed(GNetworkMonitor*, gboolean, gpointer self) {
        auto* monitor = static_cast<network_monitor*>(self);
        if (monitor->report_) monitor->report_(monitor->status());
    }

    std::string host_;
    GNetworkMonitor* monitor_;  // the process's default monitor, owned by GIO
    gulong handler_ = 0;
    report report_;
    // Cleared when a start's pending first report must no longer arrive.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<reachability_monitor> make_network_reachability_monitor(std::string host) {
    return std::make_unique<network_monitor>(std::move(host));
}

}  // namespace platform
