// The program's light or dark look. VKODarkMode follows the process's
// appearance (the desktop's colour scheme as the UI host reports it) and
// announces each real change with "dark_mode_changed_noty", after which the
// colour manager rebuilds its palette. `app_dark_mode` and the engine's
// `global_dark_mode` (which picks the page templates' dark styles) carry the
// same flag for code without a view of its own, read from any thread; both
// are set before the change is announced.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "Core/utilities/color_manager.h"

inline std::atomic<bool> app_dark_mode{false};

class VKODarkMode final : public VKODarkModeProtocol {
  public:
    static std::shared_ptr<VKODarkMode> shared();

    VKODarkMode() = default;
    ~VKODarkMode() override;
    VKODarkMode(const VKODarkMode&) = delete;
    VKODarkMode& operator=(const VKODarkMode&) = delete;

    bool darkmode() const override { return darkmode_; }

    // Main thread, once: takes the current appearance without a notice and
    // follows its changes from then on.
    void start();
    // Main thread: reads the appearance again; a change of darkness sets both
    // flags, logs "darkmode changed <value>" and posts the notice once.
    void appearance_changed();

  private:
    bool darkmode_ = false;
    std::size_t listener_ = 0;
};
