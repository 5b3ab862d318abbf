/*
 * Keeps one process-wide state in which an override, while present, wins over the system value.
 * Each setter reads the effective appearance first, then writes its own field, and listeners run
 * only if the effective value came out different.
 */
#include "platform/layer/appearance.h"

#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace {
struct appearance_state {
    appearance system = appearance::light;
    std::optional<appearance> override_value;
    std::vector<std::pair<std::size_t, std::function<void()>>> listeners;
    std::size_t next_id = 1;
};

appearance_state& state() {
    static appearance_state s;
    return s;
}

void notify_if_changed(appearance before) {
    // A system change from light to dark under a light override ends here; clearing that override
    // later notifies.
    if (current_appearance() == before) return;
    // Iterating over a copy lets a listener add or remove listeners without invalidating the loop;
    // such changes take effect from the next round.
    auto listeners = state().listeners;
    for (auto& [id, fn] : listeners) fn();
}
}  // namespace

appearance current_appearance() {
    const auto& s = state();
    return s.override_value.value_or(s.system);
}

void set_system_appearance(appearance a) {
    auto before = current_appearance();
    state().system = a;
    notify_if_changed(before);
}

void set_appearance_override(appearance a) {
    auto before = current_appearance();
    state().override_value = a;
    notify_if_changed(before);
}

void clear_appearance_override() {
    auto before = current_appearance();
    state().override_value.reset();
    notify_if_changed(before);
}

std::size_t add_appearance_listener(std::function<void()> listener) {
    auto& s = state();
    // Ids count up from 1 and are not reused after removal.
    std::size_t id = s.next_id++;
    s.listeners.emplace_back(id, std::move(listener));
    return id;
}

void remove_appearance_listener(std::size_t id) {
    std::erase_if(state().listeners, [id](const auto& e) { return e.first == id; });
}

}  // namespace platform
