// Pumps GLib's default main context on the calling (main) thread until
// `condition` holds or `timeout` of real time has passed; returns whether the
// condition held. Blocks posted to platform::main_queue() run meanwhile. On a
// machine running more tasks than it has processors the timeout stretches
// (load_stretch()), so that a test's limits hold beside a build.
#pragma once

#include <chrono>
#include <functional>

namespace kova_test {
bool run_until(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// How much slower than on an unloaded machine things may run now: 1 to 4.
double load_stretch();
}  // namespace kova_test
