// Start-up of the process before any account work: configure() sets up
// logging, configuration and folders, preferences, the palette and the web
// views' resources on the main thread; start() opens the entity store on a
// background queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/config/environment.h"
#include "Core/utilities/color_manager.h"

class VKOBoot {
  public:
    // In order: logging, the configuration and its folders, the preferences,
    // the palette of `appearance` (skipped without one), the font cache limit
    // and the resources of the three web views. A configuration failure is
    // logged and its text returned; nothing after it runs, and the caller
    // tells the user and ends the process.
    static std::optional<std::string> configure(
        VKOEnvironment environment, const std::optional<std::string>& app_id,
        std::shared_ptr<const VKODarkModeProtocol> appearance = nullptr);

    // Connects the store to the folders and the credential store, then opens
    // "<app_data_path>/<name>.sqlite" (name "Kova" when none) on a global
    // queue. `completion` runs once, on that queue: true when the store is
    // open, else false with the failure's text.
    static void start(const std::optional<std::string>& name,
                      std::function<void(bool, const std::string&)> completion);
};
