#include "platform/net/reachability_monitor.h"

#include <gio/gio.h>

#include <optional>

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

GSocketConnectable* connectable_of(const std::string& address) {
    // Any port will do: reachability depends on the host's addresses only.
    constexpr guint16 https_port = 443;
    if (address.find("://") != std::string::npos) {
        if (auto* parsed = g_network_address_parse_uri(address.c_str(), https_port, nullptr)) {
            return parsed;
        }
    }
    return g_network_address_new(address.c_str(), https_port);
}

class network_monitor final : public reachability_monitor {
  public:
    network_monitor(const std::string& address, GNetworkMonitor* network)
        : host_(connectable_of(address)),
          monitor_(G_NETWORK_MONITOR(
              g_object_ref(network ? network : g_network_monitor_get_default()))) {
        // Followed from the start, and asked at once, so that the status
        // read when listening starts is the host's own answer when it can be.
        handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&changed), this);
        ask();
    }

    ~network_monitor() override {
        g_signal_handler_disconnect(monitor_, handler_);
        forget_question();
        g_object_unref(monitor_);
        g_object_unref(host_);
    }

    reachability_status status() const override {
        reachability_status status;
        const bool reachable = can_reach_ ? *can_reach_ : network_up();
        if (!reachable) {
            status.value = reachability_status::state::not_reachable;
            return status;
        }
        switch (g_network_monitor_get_connectivity(monitor_)) {
            case G_NETWORK_CONNECTIVITY_LOCAL:
                status.connection = "local";
                break;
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
        report_ = std::move(on_change);
        // The first report comes with a fresh answer for the host.
        ask();
    }

    void stop() override { report_ = nullptr; }

  private:
    // One question in flight at a time: a newer one makes the older answer
    // stale. The cancellable outlives the monitor in the callback's hands, so
    // an answer that comes after the monitor is gone touches nothing of it.
    struct question {
        network_monitor* self;
        GCancellable* cancellable;
    };

    bool network_up() const {
        return g_network_monitor_get_network_available(monitor_) &&
               g_network_monitor_get_connectivity(monitor_) != G_NETWORK_CONNECTIVITY_LOCAL;
    }

    void ask() {
        forget_question();
        pending_ = g_cancellable_new();
        g_network_monitor_can_reach_async(monitor_, host_, pending_, &answered,
                                          new question{this, g_object_ref(pending_)});
    }

    void forget_question() {
        if (!pending_) return;
        g_cancellable_cancel(pending_);
        g_object_unref(pending_);
        pending_ = nullptr;
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        auto* asked = static_cast<question*>(data);
        GError* error = nullptr;
        const bool reached =
            g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
        const bool stale = g_cancellable_is_cancelled(asked->cancellable);
        network_monitor* self = asked->self;
        g_clear_error(&error);
        g_object_unref(asked->cancellable);
        delete asked;
        if (stale) return;
        g_clear_object(&self->pending_);
        self->can_reach_ = reached;
        if (self->report_) self->report_(self->status());
    }

    static void changed(GNetworkMonitor*, gboolean, gpointer self) {
        static_cast<network_monitor*>(self)->ask();
    }

    GSocketConnectable* host_;
    GNetworkMonitor* monitor_;
    gulong handler_ = 0;
    report report_;
    GCancellable* pending_ = nullptr;
    // The last answer for the host; none until the first has come.
    std::optional<bool> can_reach_;
};

}  // namespace

std::unique_ptr<reachability_monitor> make_network_reachability_monitor(const std::string& address,
                                                                        GNetworkMonitor* network) {
    return std::make_unique<network_monitor>(address, network);
}

}  // namespace platform
