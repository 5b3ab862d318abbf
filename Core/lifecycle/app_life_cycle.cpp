#include "Core/lifecycle/app_life_cycle.h"

#include "Core/logging/log.h"

VKOAppLifeCycle& VKOAppLifeCycle::shared() {
    static VKOAppLifeCycle instance;
    return instance;
}

void VKOAppLifeCycle::start() {
    start(platform::make_logind_power_events());
}

void VKOAppLifeCycle::start(std::unique_ptr<platform::power_events> source) {
    source_ = std::move(source);
    source_->start({
        .will_power_off =
            [this] {
                log_verbose("systemWillPowerOff");
                life_cycle_multi_delegatex.invoke(
                    [](VKOAppLifeCycleProtocol& l) { l.app_will_power_off(); });
            },
        .will_sleep =
            [this] {
                log_verbose("receiveSleepNote");
                life_cycle_multi_delegatex.invoke(
                    [](VKOAppLifeCycleProtocol& l) { l.app_will_sleep(); });
            },
        .did_wake =
            [this] {
                log_verbose("receiveWakeNote");
                life_cycle_multi_delegatex.invoke(
                    [](VKOAppLifeCycleProtocol& l) { l.app_did_wake(); });
            },
    });
}
