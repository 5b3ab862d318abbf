/*
 * Drives VKOAppLifeCycle through a fake power source. start() hands the cycle's handlers to the
 * fake, which moves them into a variable of the test; the test then calls them itself and checks
 * what the listeners and the shared log received.
 */
#include "Core/lifecycle/app_life_cycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/shared_log.h"

namespace {

class fake_power final : public platform::power_events {
  public:
    // The cycle takes ownership of the fake, so the test reaches the handlers through this
    // pointer. The variable it points to must still exist when start() runs.
    explicit fake_power(handlers* out) : out_(out) {}
    void start(handlers on_event) override { *out_ = std::move(on_event); }

  private:
    handlers* out_;
};

struct listener final : VKOAppLifeCycleProtocol {
    std::vector<std::string> heard;
    void app_will_power_off() override { heard.push_back("power_off"); }
    void app_will_sleep() override { heard.push_back("sleep"); }
    void app_did_wake() override { heard.push_back("wake"); }
};

}  // namespace

TEST(AppLifeCycle, PassesEachPowerEventToEveryLiveListenerAndLogsIt) {
    kova_test::setup_shared_log();
    // Filled during cycle.start(), so the event calls further down must come after it.
    platform::power_events::handlers source;
    VKOAppLifeCycle cycle;
    cycle.start(std::make_unique<fake_power>(&source));
    auto first = std::make_shared<listener>();
    auto second = std::make_shared<listener>();
    auto released = std::make_shared<listener>();
    cycle.life_cycle_multi_delegatex.add(first);
    cycle.life_cycle_multi_delegatex.add(second);
    cycle.life_cycle_multi_delegatex.add(released);
    // Gives up the test's own reference before the first event, so delivery has to cope with a
    // listener that was registered and then let go.
    released.reset();

    source.will_sleep();
    source.did_wake();
    source.will_power_off();

    const std::vector<std::string> expected{"sleep", "wake", "power_off"};
    EXPECT_EQ(first->heard, expected);
    EXPECT_EQ(second->heard, expected);
    std::vector<std::string> logged;
    // The shared log can hold other lines, so just these three texts are picked out; their order
    // and number are then compared exactly.
    for (const auto& line : kova_test::shared_log_lines()) {
        if (line == "receiveSleepNote" || line == "receiveWakeNote" || line == "systemWillPowerOff")
            logged.push_back(line);
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"receiveSleepNote", "receiveWakeNote",
                                                "systemWillPowerOff"}));
    // Passing on the power-off event does not set this flag.
    EXPECT_FALSE(cycle.terminating);
}
