/*
 * Mirrors the platform's appearance in one member and two global flags: start takes the first
 * value and registers a listener, which then calls appearance_changed.
 */
#include "mainwindow/appearance/dark_mode.h"

#include "Core/config/appearance.h"
#include "Core/logging/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/layer/appearance.h"

namespace {

bool is_dark_appearance() {
    return platform::current_appearance() == platform::appearance::dark;
}

}  // namespace

std::shared_ptr<VKODarkMode> VKODarkMode::shared() {
    static auto instance = std::make_shared<VKODarkMode>();
    return instance;
}

VKODarkMode::~VKODarkMode() {
    // The listener captures a bare `this`, so it must not outlive the object. Zero means start has
    // not registered one.
    if (listener_) platform::remove_appearance_listener(listener_);
}

void VKODarkMode::start() {
    if (listener_) return;
    darkmode_ = is_dark_appearance();
    app_dark_mode = darkmode_;
    global_dark_mode = darkmode_;
    listener_ = platform::add_appearance_listener([this] { appearance_changed(); });
}

void VKODarkMode::appearance_changed() {
    const bool value = is_dark_appearance();
    // Without this test, a call that brings no change of darkness would still post the notice.
    if (value == darkmode_) return;
    darkmode_ = value;
    app_dark_mode = value;
    global_dark_mode = value;
    log_verbose(std::string("darkmode changed ") + (value ? "true" : "false"));
    platform::notification_center::default_center().post("dark_mode_changed_noty");
}
