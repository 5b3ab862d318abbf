#include "Core/lifecycle/reachability.h"

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"

VKOReachability& VKOReachability::shared() {
    static VKOReachability instance(platform::make_network_reachability_monitor(
        service_setting("google_apis_url", "https://www.googleapis.com")));
    return instance;
}

VKOReachability::VKOReachability(std::unique_ptr<platform::reachability_monitor> monitor)
    : manager_(std::move(monitor)) {}

bool VKOReachability::reachable_now() const {
    return manager_ && manager_->status().reachable();
}

void VKOReachability::start_listening() {
    if (listening) return;
    listening = true;
    if (!manager_) {
        was_reachable = false;
        return;
    }
    was_reachable = reachable_now();
    manager_->start(
        [this](const platform::reachability_status& status) { status_changed(status); });
}

void VKOReachability::stop_listening() {
    if (!listening) return;
    listening = false;
    if (manager_) manager_->stop();
}

void VKOReachability::status_changed(const platform::reachability_status& status) {
    if (first && was_reachable && reachable_now()) {
        first = false;
        return;
    }
    log_verbose("Network Status Changed: " + platform::describe(status));
    const bool reachable = reachable_now();
    multi_delegate.invoke(
        [reachable](VKOReachabilityProtocol& l) { l.reachability_changed(reachable); });
}
