#include "platform/net/reachability_monitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/main_loop.h"

// GIO's routing-table monitor, the one the desktop's monitors build on: the
// library exports it, but its header is not installed.
extern "C" {
GType g_network_monitor_base_get_type();
void g_network_monitor_base_set_networks(GObject* monitor, GInetAddressMask** networks,
                                         gint length);
}

namespace {

using platform::reachability_status;
using state = reachability_status::state;

// A GIO network monitor whose routes the test sets: only the networks listed
// have a route. Host names are never used, so nothing is resolved.
class routes {
  public:
    explicit routes(const std::vector<const char*>& networks)
        : monitor_(G_OBJECT(
              g_initable_new(g_network_monitor_base_get_type(), nullptr, nullptr, nullptr))) {
        set(networks);
    }
    ~routes() { g_object_unref(monitor_); }
    routes(const routes&) = delete;
    routes& operator=(const routes&) = delete;

    GNetworkMonitor* monitor() const { return G_NETWORK_MONITOR(monitor_); }

    void set(const std::vector<const char*>& networks) {
        std::vector<GInetAddressMask*> masks;
        for (const char* network : networks) {
            masks.push_back(g_inet_address_mask_new_from_string(network, nullptr));
        }
        g_network_monitor_base_set_networks(monitor_, masks.data(), static_cast<int>(masks.size()));
        for (auto* mask : masks) g_object_unref(mask);
    }

  private:
    GObject* monitor_;
};

struct heard {
    std::vector<reachability_status> reports;
    platform::reachability_monitor::report report() {
        return [this](const reachability_status& status) { reports.push_back(status); };
    }
};

TEST(ReachabilityMonitor, TheMailHostItselfMustHaveARouteNotJustSomeNetwork) {
    struct row {
        const char* address;
        std::vector<const char*> networks;
        bool reachable;
    };
    const row rows[] = {
        // The loopback host of a local service needs no network beyond the
        // machine.
        {"https://127.0.0.1:8443/gmail", {"127.0.0.0/8"}, true},
        {"http://[::1]:8080", {"127.0.0.0/8", "::1/128"}, true},
        {"::1", {"127.0.0.0/8"}, false},
        // An IPv6 network is up, but the IPv4 host has no route.
        {"https://192.0.2.55", {"127.0.0.0/8", "::/0"}, false},
        {"https://192.0.2.55:993", {"192.0.2.0/24"}, true},
        {"192.0.2.55", {"198.51.100.0/24", "::/0"}, false},
        {"https://192.0.2.55", {"0.0.0.0/0"}, true},
        {"https://[2001:db8::1]", {"0.0.0.0/0"}, false},
        {"https://[2001:db8::1]", {"::/0"}, true},
        {"https://192.0.2.55", {}, false},
    };
    for (const auto& r : rows) {
        std::string networks;
        for (const char* n : r.networks) networks += std::string(n) + " ";
        SCOPED_TRACE(std::string(r.address) + " over " + networks);
        routes table(r.networks);
        auto monitor = platform::make_network_reachability_monitor(r.address, table.monitor());
        heard h;
        monitor->start(h.report());
        ASSERT_TRUE(kova_test::run_until([&] { return !h.reports.empty(); }));
        EXPECT_EQ(h.reports.front().reachable(), r.reachable);
        EXPECT_EQ(monitor->status().reachable(), r.reachable);
        monitor->stop();
    }
}

TEST(ReachabilityMonitor, ARouteToTheHostThatComesAndGoesIsReportedAndAStoppedMonitorIsQuiet) {
    routes table({"127.0.0.0/8", "::/0"});
    auto monitor =
        platform::make_network_reachability_monitor("https://192.0.2.55", table.monitor());
    heard h;
    monitor->start(h.report());
    ASSERT_TRUE(kova_test::run_until([&] { return h.reports.size() == 1; }));
    EXPECT_EQ(h.reports.back().value, state::not_reachable);
    EXPECT_EQ(platform::describe(h.reports.back()), "not reachable");

    table.set({"127.0.0.0/8", "::/0", "192.0.2.0/24"});
    ASSERT_TRUE(
        kova_test::run_until([&] { return !h.reports.empty() && h.reports.back().reachable(); }));
    EXPECT_TRUE(monitor->status().reachable());
    EXPECT_EQ(platform::describe(monitor->status()), "reachable (full)");

    table.set({"127.0.0.0/8", "::/0"});
    ASSERT_TRUE(
        kova_test::run_until([&] { return !h.reports.empty() && !h.reports.back().reachable(); }));
    EXPECT_FALSE(monitor->status().reachable());

    monitor->stop();
    const auto before = h.reports.size();
    table.set({"0.0.0.0/0"});
    EXPECT_FALSE(kova_test::run_until([&] { return h.reports.size() > before; },
                                      std::chrono::milliseconds(300)));
    // The host's answer is still followed while stopped, only not reported.
    EXPECT_TRUE(kova_test::run_until([&] { return monitor->status().reachable(); }));
}

TEST(ReachabilityMonitor, AMonitorGoneBeforeItsAnswerIsLeftAlone) {
    routes table({"0.0.0.0/0"});
    heard h;
    {
        auto monitor = platform::make_network_reachability_monitor("192.0.2.55", table.monitor());
        monitor->start(h.report());
    }
    // The question asked at start is answered after the monitor is gone.
    EXPECT_FALSE(
        kova_test::run_until([&] { return !h.reports.empty(); }, std::chrono::milliseconds(300)));
}

}  // namespace
