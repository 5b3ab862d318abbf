// Pumps GLib's default main context on the calling (main) thread until
// `condition` holds or `timeout` of real time has passed; returns whether the
// condition held. Blocks posted to platform::main_queue() run meanwhile.
#pragma once

#include <chrono>
#include <functional>

namespace kova_test {
bool run_until(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
}
