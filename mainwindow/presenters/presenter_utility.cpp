/*
 * Moves every presentation onto the main queue and passes it to the backend, which makes the
 * actual windows. Windows opened without a parent are kept in windows(), keyed by controller
 * address, until the user closes them or dismiss_controller does. Sheets are left to the backend,
 * so they are neither found nor counted here. The backend is looked up when the queued work runs,
 * and without one nothing is shown.
 */
#include "mainwindow/presenters/presenter_utility.h"

#include <chrono>
#include <map>

#include "Core/config/config.h"
#include "Core/error/error_alert.h"
#include "Core/error/user_cancel.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "platform/dispatch/queue.h"
#include "platform/system/workspace.h"

namespace {

// Present and dismiss share this delay. A shorter one for dismiss would let it run before the
// window it should close exists.
constexpr auto kPresentDelay = std::chrono::seconds(1);

std::shared_ptr<VKOPresenterBackend>& backend_slot() {
    static std::shared_ptr<VKOPresenterBackend> backend;
    return backend;
}

// The windows opened for controllers, kept until they close. Main thread.
std::map<const VKOPresentable*, std::unique_ptr<VKOPresentedWindow>>& windows() {
    static std::map<const VKOPresentable*, std::unique_ptr<VKOPresentedWindow>> open;
    return open;
}

}  // namespace

void VKOPresenterUtility::set_backend(std::shared_ptr<VKOPresenterBackend> backend) {
    backend_slot() = std::move(backend);
}

void VKOPresenterUtility::show_alert(const std::string& title, const std::string& text) {
    platform::main_queue().async([title, text] {
        platform::main_queue().async([title, text] {
            if (auto backend = backend_slot()) backend->show_alert(title, text);
        });
    });
}

void VKOPresenterUtility::present_controller(const std::shared_ptr<VKOPresentable>& controller,
                                             const std::shared_ptr<VKOPresentable>& parent,
                                             bool modal) {
    platform::main_queue().after(kPresentDelay, [controller, parent, modal] {
        auto backend = backend_slot();
        if (!backend || !controller) return;
        if (parent) {
            backend->present_sheet(controller, parent);
            return;
        }
        // A controller that names no size gets 800 × 600.
        auto size = controller->preferred_content_size().value_or(std::make_pair(800, 600));
        // Only the address goes into the map and the callback, so neither keeps the controller
        // alive.
        const VKOPresentable* key = controller.get();
        auto window = backend->present_window(controller, size.first, size.second, modal,
                                              [key] { windows().erase(key); });
        // The backend returns null for a controller it cannot show, and then nothing is recorded.
        if (window) windows()[key] = std::move(window);
    });
}

void VKOPresenterUtility::dismiss_controller(const std::shared_ptr<VKOPresentable>& controller,
                                             std::function<void()> completion) {
    platform::main_queue().after(kPresentDelay, [controller, completion] {
        if (!controller) return;
        auto it = windows().find(controller.get());
        if (it != windows().end()) {
            // The entry leaves the map before close() runs, so a close callback that erases the
            // same key finds nothing and cannot destroy the window in the middle of the call.
            auto window = std::move(it->second);
            windows().erase(it);
            window->close();
            // Completion belongs to this path: it runs after the window has closed, not when the
            // backend is asked to dismiss a sheet.
            if (completion) completion();
            return;
        }
        log_warn("dismiss missing controller " + controller->description());
        if (auto backend = backend_slot()) backend->dismiss_other(controller);
    });
}

bool VKOPresenterUtility::open_url(const std::string& url) {
    auto workspace = platform::workspace::current();
    if (!workspace) return false;
    // A value that is not the integer 1 counts as off.
    const bool background = VKOPreferenceData::shared().get_int("pref_open_link_in_bg") == 1;
    return workspace->open_uri(url, !background);
}

std::size_t VKOPresenterUtility::window_count() {
    return windows().size();
}

VKOPresentableError make_presentable_error(const VKOError& error) {
    return {app_name(), error.code(), app_name(), error_alert_text(error)};
}

void VKOErrorUtility::present_error(const VKOError& error,
                                    const std::shared_ptr<VKOPresentable>& controller) {
    // What the user stopped ended as asked: there is nothing to tell.
    if (is_user_cancel(error)) return;
    // The error is copied, so the caller's own may be gone by the time this runs.
    platform::main_queue().async([error, controller] {
        const auto presentable = make_presentable_error(error);
        if (auto backend = backend_slot())
            backend->present_error(presentable.title, presentable.recovery_suggestion, controller);
    });
}
