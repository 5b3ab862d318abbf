#include "tests/support/main_loop.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kova_test {

double load_stretch() {
    // The limits are written for a machine with a processor free for each
    // task ready to run. Display tests start X servers and web processes
    // side by side, often beside a build: when more tasks are ready than
    // there are processors, everything runs that much slower, and a fixed
    // limit would take a slow start for a failure. Waits stretch by the
    // one-minute load over the processors, within bounds.
    double load = 0;
    const double processors = std::max(1u, std::thread::hardware_concurrency());
    if (getloadavg(&load, 1) != 1) return 1.0;
    return std::clamp(load / processors, 1.0, 4.0);
}

bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    GMainContext* context = g_main_context_default();
    const auto stretched =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout * load_stretch());
    auto deadline = std::chrono::steady_clock::now() + stretched;
    // Wakes the loop now and then: the condition may be made true by another
    // thread without any event on the main context. At the lowest priority:
    // an iteration dispatches only the most urgent sources ready, so a tick
    // that is always due (a condition slower than its period) would keep
    // GTK's redraws and idle callbacks from ever running.
    GSource* tick = g_timeout_source_new(2);
    g_source_set_priority(tick, G_PRIORITY_LOW);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
        held = condition();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return held;
}

}  // namespace kova_test
