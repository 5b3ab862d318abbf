#include "platform/ui/window_state.h"

#include <algorithm>
#include <vector>

namespace {

// The live keepers, for origin_in_use; main thread only.
std::vector<VKOWindowState*>& keepers() {
    static std::vector<VKOWindowState*> list;
    return list;
}

std::optional<Gdk::Rectangle> main_screen() {
    auto display = Gdk::Display::get_default();
    if (!display) return std::nullopt;
    auto monitors = display->get_monitors();
    if (!monitors || monitors->get_n_items() == 0) return std::nullopt;
    auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0));
    if (!monitor) return std::nullopt;
    Gdk::Rectangle area;
    monitor->get_geometry(area);
    return area;
}

}  // namespace

VKOWindowState::VKOWindowState(Gtk::Window& window, std::string pref_window_frame,
                               platform::user_defaults& defaults)
    : window_(&window), pref_window_frame_(std::move(pref_window_frame)), defaults_(defaults) {
    int w = 0;
    int h = 0;
    window.get_default_size(w, h);
    frame_ = restore_frame(pref_window_frame_, w, h, defaults_);
    keepers().push_back(this);
}

VKOWindowState::~VKOWindowState() {
    stop();
    std::erase(keepers(), this);
    g_log("kova", G_LOG_LEVEL_DEBUG, "deinit VKOWindowState %s", pref_window_frame_.c_str());
}

void VKOWindowState::start() {
    observer_width_ =
        window_->property_default_width().signal_changed().connect([this] { save_frame(); });
    observer_height_ =
        window_->property_default_height().signal_changed().connect([this] { save_frame(); });
    observer_close_ = window_->signal_close_request().connect(
        [this] {
            save_frame();
            stop();
            return false;
        },
        false);
}

void VKOWindowState::stop() {
    observer_width_.disconnect();
    observer_height_.disconnect();
    observer_close_.disconnect();
}

void VKOWindowState::save_frame() {
    int w = 0;
    int h = 0;
    window_->get_default_size(w, h);
    if (w <= 0 || h <= 0) return;
    frame_.width = w;
    frame_.height = h;
    const std::string text = platform::string_from_rect(frame_);
    if (text == stored_frame(pref_window_frame_, defaults_)) return;
    defaults_.set_string(pref_window_frame_, text);
    defaults_.synchronize();
}

platform::frame_rect VKOWindowState::frame() const {
    return frame_;
}

std::string VKOWindowState::stored_frame(const std::string& key,
                                         platform::user_defaults& defaults) {
    return defaults.text(key).value_or("");
}

platform::frame_rect VKOWindowState::restore_frame(const std::optional<std::string>& key, double w,
                                                   double h, platform::user_defaults& defaults) {
    if (key) {
        const std::string text = stored_frame(*key, defaults);
        if (!text.empty()) return platform::rect_from_string(text);
    }
    auto screen = main_screen();
    if (!screen) return {0, 0, w, h};
    return {(screen->get_width() - w) / 2, (screen->get_height() - h) / 2, w, h};
}

bool VKOWindowState::origin_in_use(double x, double y) {
    return std::any_of(keepers().begin(), keepers().end(), [x, y](VKOWindowState* keeper) {
        return keeper->window_->get_visible() && keeper->frame_.x == x && keeper->frame_.y == y;
    });
}
