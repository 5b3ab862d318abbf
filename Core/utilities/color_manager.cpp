/*
 * Holds one set of interface colours and refills it from a light or a dark palette. Construction
 * gives starting colours; apply_dark_mode then stores the tracker, builds the matching palette and
 * registers for the change notification. Each notification asks the tracker again, so the
 * tracker's answer decides the palette, not the notification's content.
 */
#include "Core/utilities/color_manager.h"

#include "Core/utilities/color_utilities.h"

namespace {

constexpr platform::color kWhite{1, 1, 1, 1};
constexpr platform::color kOrange{1, 0.5, 0, 1};
constexpr platform::color kYellow{1, 1, 0, 1};
constexpr platform::color kGreen{0, 1, 0, 1};
constexpr platform::color kCyan{0, 1, 1, 1};
constexpr platform::color kMagenta{1, 0, 1, 1};

platform::color hsb(double h, double s, double b, double a = 1.0) {
    return color_from_hsb(h, s, b, a);
}

}  // namespace

// The instance is built on the first call and lives until the program exits.
VKOColorManager& VKOColorManager::shared() {
    static VKOColorManager manager;
    return manager;
}

// These colours stand until the first palette is built. Neither palette builder assigns
// subjectUnselected, superLightGray or orange, so those keep the values given here.
VKOColorManager::VKOColorManager()
    : subject(kWhite),
      folder_background(kOrange),
      folder_text(kOrange),
      folder_detail_text(kYellow),
      folder_icons(kGreen),
      folder_selection(kCyan),
      action_background(kYellow),
      action_text(kMagenta),
      blackwhite(kYellow),
      sfondoX(hsb(0.975, 0.0, 0.95)),
      sfondo_Cella_X(hsb(0.975, 1.0, 1.0)),
      subjectUnselected(hsb(0.975, 0.0, 0.5)),
      superLightGray(hsb(0.975, 0.0, 0.8)),
      subjectRead(kWhite),
      lightGray(kWhite),
      folder_button(hsb(0.0, 0.0, 0.8)),
      accent(color_from_display_p3(0.9375, 0.0, 0.15625, 1.0)),
      ui_navigation_header(color_from_display_p3(0.9375, 0.0, 0.15625, 1.0)),
      orange(color_from_display_p3(0.99609375, 0.7265625, 0.0, 1.0)) {}

void VKOColorManager::apply_dark_mode(std::shared_ptr<const VKODarkModeProtocol> tracker) {
    // The tracker must be stored first and must not be null, since apply_palette reads it through
    // `dark`.
    dark = std::move(tracker);
    apply_palette();
    dark_mode_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr,
        [this](const platform::notification&) { dark_mode_color_changed(); });
}

void VKOColorManager::apply_palette() {
    if (dark->darkmode()) {
        build_dark_palette();
    } else {
        build_light_palette();
    }
}

void VKOColorManager::dark_mode_color_changed() {
    apply_palette();
}

void VKOColorManager::build_light_palette() {
    // With saturation 0 the hue has no effect: this is the grey 0.25, 0.25, 0.25.
    subject = hsb(0.5, 0.0, 0.25);
    folder_background = hsb(0.0, 0.0, 0.92);
    folder_text = hsb(0.0, 0.0, 0.6);
    folder_detail_text = hsb(0.0, 0.0, 0.4);
    // Works out to about red 0.95, green 0.07, blue 0.20. It is set before folder_icons, which
    // copies it; a later change to accent alone would not reach the icons.
    accent = hsb(0.975, 0.93, 0.95);
    folder_icons = accent;
    folder_selection = hsb(0.0, 0.0, 1.0, 0.5);
    action_background = hsb(0.975, 0.93, 0.9);
    action_text = hsb(0.975, 0.0, 0.5);
    blackwhite = hsb(0.975, 0.0, 1.0);
    sfondoX = hsb(0.975, 0.0, 0.95);
    sfondo_Cella_X = hsb(0.975, 0.0, 1.0);
    subjectRead = hsb(0.5, 0.0, 0.47);
    lightGray = hsb(0.5, 0.0, 0.6);
    ui_navigation_header = hsb(0.975, 0.0, 0.95);
}

void VKOColorManager::build_dark_palette() {
    subject = hsb(0.975, 0.0, 0.7);
    folder_background = hsb(0.0, 0.0, 0.1);
    folder_text = hsb(0.0, 0.0, 0.6);
    folder_detail_text = hsb(0.0, 0.0, 0.6);
    accent = hsb(0.975, 0.93, 0.95);
    // A copy again, so accent has to be assigned above this line.
    folder_icons = accent;
    folder_selection = hsb(0.0, 0.0, 0.2);
    action_background = hsb(0.975, 0.0, 0.1);
    action_text = hsb(0.975, 0.0, 0.5);
    blackwhite = hsb(0.975, 0.0, 0.0);
    sfondoX = hsb(0.0, 0.0, 0.0);
    sfondo_Cella_X = hsb(0.0, 0.0, 0.15);
    lightGray = hsb(151.0 / 360.0, 0.0, 0.4);
    folder_button = hsb(0.0, 0.0, 0.6);
    ui_navigation_header = hsb(0.0, 0.0, 0.0);
}
