// The named colours of the interface and the light and dark palettes they
// come from. The palette follows the appearance tracker: whenever
// "dark_mode_changed_noty" is posted the colours are rebuilt.
//
// Used on the main thread only.
#pragma once

#include <memory>

#include "platform/foundation/color.h"
#include "platform/foundation/notification_center.h"

// What the colour manager needs of an appearance tracker; the main window's
// tracker implements it.
class VKODarkModeProtocol {
  public:
    virtual ~VKODarkModeProtocol() = default;
    virtual bool darkmode() const = 0;
};

class VKOColorManager {
  public:
    static VKOColorManager& shared();

    VKOColorManager();
    virtual ~VKOColorManager() = default;
    VKOColorManager(const VKOColorManager&) = delete;
    VKOColorManager& operator=(const VKOColorManager&) = delete;

    // Start-up: keeps the tracker, builds the palette it asks for and follows
    // its changes from then on.
    void apply_dark_mode(std::shared_ptr<const VKODarkModeProtocol> tracker);

    // Builds the dark palette when `dark` says dark, the light one otherwise.
    // Needs `dark` to be set.
    virtual void apply_palette();
    virtual void build_light_palette();
    virtual void build_dark_palette();

    // Handler of "dark_mode_changed_noty".
    void dark_mode_color_changed();

    std::shared_ptr<const VKODarkModeProtocol> dark;

    platform::color subject;
    platform::color folder_background;
    platform::color folder_text;
    platform::color folder_detail_text;
    platform::color folder_icons;
    platform::color folder_selection;
    platform::color action_background;
    platform::color action_text;
    platform::color blackwhite;
    platform::color sfondoX;
    platform::color sfondo_Cella_X;
    platform::color subjectUnselected;
    platform::color superLightGray;
    platform::color subjectRead;
    platform::color lightGray;
    platform::color folder_button;
    platform::color accent;
    platform::color ui_navigation_header;
    platform::color orange;

  private:
    platform::observer_token dark_mode_observer_;
};
