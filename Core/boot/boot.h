// Start-up of the process: what runs before any window or account work.
#pragma once

#include <optional>
#include <string>

#include "Core/config/environment.h"

class VKOBoot {
  public:
    // Sets up logging, then the configuration and its folders, then loads the
    // preferences. When the folders cannot be made the failure is logged and
    // the process ends.
    static void configure(VKOEnvironment environment, const std::optional<std::string>& app_id);
};

// The program: production when the build carries an application identifier,
// else the public environment; boots the core. Returns the exit status.
int run_kova(int argc, char** argv);
