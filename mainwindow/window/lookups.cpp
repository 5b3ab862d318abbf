/*
 * Answers look-ups from one process-wide state: the registry, and a map from root widget pointers
 * to controllers. responder_chain gets the widget pointers from the registry, and
 * first_responder_of_class passes them in order to controller_for until one casts to the asked
 * kind. The map holds controllers weakly, so mapping one does not keep it alive.
 */
#include "mainwindow/window/lookups.h"

#include <map>

namespace {

struct lookup_state {
    std::shared_ptr<VKOWindowRegistry> registry;
    std::map<const void*, std::weak_ptr<VKOResponder>> controllers;
};

lookup_state& state() {
    static lookup_state s;
    return s;
}

}  // namespace

void VKOLookups::set_registry(std::shared_ptr<VKOWindowRegistry> registry) {
    state().registry = std::move(registry);
}

std::shared_ptr<VKOWindowRegistry> VKOLookups::registry() {
    return state().registry;
}

void VKOLookups::map_controller(const void* root, std::weak_ptr<VKOResponder> controller) {
    state().controllers[root] = std::move(controller);
}

void VKOLookups::unmap_controller(const void* root) {
    state().controllers.erase(root);
}

std::shared_ptr<VKOResponder> VKOLookups::controller_for(const void* root) {
    auto& controllers = state().controllers;
    auto it = controllers.find(root);
    if (it == controllers.end()) return nullptr;
    auto controller = it->second.lock();
    // Expired entries are dropped only when asked for; the null result sends the search on to the
    // next widget.
    if (!controller) controllers.erase(it);
    return controller;
}

std::vector<const void*> VKOLookups::responder_chain() {
    auto registry = state().registry;
    if (!registry) return {};
    const void* window = registry->active_window();
    if (!window) window = registry->main_window();
    if (!window) return {};
    for (auto& w : registry->windows())
        if (w.window == window) return w.focus_chain;
    // A window the registry names but does not list still gets a chain of itself, so a controller
    // mapped to it can be found.
    return {window};
}

std::vector<VKOWindowHandle> VKOLookups::visible_windows() {
    std::vector<VKOWindowHandle> visible;
    if (auto registry = state().registry)
        for (auto& w : registry->windows())
            if (w.visible) visible.push_back(w);
    return visible;
}

std::vector<VKOWindowHandle> VKOLookups::windows_without_status_bar() {
    auto registry = state().registry;
    return registry ? registry->windows() : std::vector<VKOWindowHandle>{};
}
