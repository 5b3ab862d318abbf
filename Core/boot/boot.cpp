/*
 * Brings the core up in a fixed order: log first, so that a failed configuration can be reported,
 * then folders and facts, then preferences. Whether the build carries an identifier decides the
 * environment.
 */
#include "Core/boot/boot.h"

#include <cstdlib>
#include <exception>

#include "Core/config/bundle_info.h"
#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/preferences/preference_data.h"

void VKOBoot::configure(VKOEnvironment environment, const std::optional<std::string>& app_id) {
    VKOLogger::shared().setup(environment);
    try {
        VKOConfig::shared().setup(environment, app_id);
    } catch (const std::exception& e) {
        log_error("Failed VKOConfig: " + std::string(e.what()) + ".");
        std::exit(EXIT_FAILURE);
    }
    // pref_path gets its value in create_paths, so this line has to stay after a setup that
    // returned normally.
    VKOPreferenceData::shared().load(VKOConfig::shared().pref_path);
}

int run_kova(int /*argc*/, char** /*argv*/) {
    const VKOEnvironment environment =
        main_bundle_value("CFBundleIdentifier") ? VKOEnvironment::prd : VKOEnvironment::pub;
    VKOBoot::configure(environment, "KovaOSX7");
    return EXIT_SUCCESS;
}
