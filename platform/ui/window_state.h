// Keeps one window's frame in the user defaults under a key of its own, as
// the text "{{x, y}, {width, height}}", and gives it back when the window is
// made again. GTK does not let a client place its windows or learn where
// they are, so only the size follows the window; the stored origin is kept
// as it was (or as the centred default placed it).
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "platform/foundation/frame_text.h"
#include "platform/foundation/user_defaults.h"

class VKOWindowState {
  public:
    VKOWindowState(Gtk::Window& window, std::string pref_window_frame,
                   platform::user_defaults& defaults = platform::user_defaults::shared());
    ~VKOWindowState();
    VKOWindowState(const VKOWindowState&) = delete;
    VKOWindowState& operator=(const VKOWindowState&) = delete;

    // Follows resizes (saving the frame) and the close (stopping).
    void start();
    void stop();
    // Stores the window's frame when its text differs from the stored one.
    void save_frame();

    // The frame this keeper last stored or found stored.
    platform::frame_rect frame() const;
    const std::string& pref_window_frame() const { return pref_window_frame_; }

    // The stored text, or empty when there is none.
    static std::string stored_frame(const std::string& key, platform::user_defaults& defaults =
                                                                platform::user_defaults::shared());
    // The stored frame unchanged; without a key or a stored text, a w by h
    // frame centred on the size of the first monitor (origin 0, 0 without one).
    static platform::frame_rect restore_frame(
        const std::optional<std::string>& key, double w, double h,
        platform::user_defaults& defaults = platform::user_defaults::shared());
    // Whether a visible kept window has exactly this origin.
    static bool origin_in_use(double x, double y);

  private:
    Gtk::Window* window_;
    std::string pref_window_frame_;
    platform::user_defaults& defaults_;
    platform::frame_rect frame_;
    sigc::connection observer_width_;
    sigc::connection observer_height_;
    sigc::connection observer_close_;
};
