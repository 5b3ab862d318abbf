#include "tests/support/main_loop.h"

#include <glib.h>

namespace kova_test {

bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    GMainContext* context = g_main_context_default();
    auto deadline = std::chrono::steady_clock::now() + timeout;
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
