/*
 * Brings the process up in two stages. The first runs synchronously and stops at a configuration
 * failure, handing its text back; the second wires the subsystems together and then opens the
 * store on a background queue. The second reads paths from the shared configuration, so it must
 * follow a successful first stage.
 */
#include "app/startup/boot.h"

#include <exception>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_open_message_operation.h"
#include "actions/action_remote_operations.h"
#include "app/startup/launch_services.h"
#include "app/store_hooks/store_hooks.h"
#include "composer/send/send_draft_operation.h"
#include "people/people_services.h"
#include "platform/dispatch/queue.h"
#include "store/setup/store_setup.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/search_listing_operations.h"

std::optional<std::string> VKOBoot::configure(
    VKOEnvironment environment, const std::optional<std::string>& app_id,
    std::shared_ptr<const VKODarkModeProtocol> appearance) {
    // Comes first because the failure branch below already writes to the log.
    VKOLogger::shared().setup(environment);
    try {
        VKOConfig::shared().setup(environment, app_id);
    } catch (const std::exception& e) {
        log_error("Failed VKOConfig: " + std::string(e.what()) + ".");
        // The caller ends the process on a returned text, so the line is written out now.
        VKOLogger::shared().flush();
        return std::string(e.what());
    }
    const VKOConfig& config = VKOConfig::shared();
    VKOPreferenceData::shared().load(config.pref_path);
    if (appearance) VKOColorManager::shared().apply_dark_mode(std::move(appearance));

    // These calls reach whichever services are installed at this moment; one installed later does
    // not receive them.
    VKOLaunchServices& services = VKOLaunchServices::shared();
    services.interface->limit_font_cache(100);
    services.content->load_render_html(config.app_render_assets_path);
    services.content->load_composer_html(config.app_composer_assets_path);
    services.content->load_signature_html(config.app_signature_assets_path);
    return std::nullopt;
}

void VKOBoot::start(const std::optional<std::string>& name,
                    std::function<void(bool, const std::string&)> completion) {
    // The hooks and registrations run here, before the job is queued, so they are in place when
    // the store opens.
    install_store_hooks();
    register_remote_action_operations();
    register_open_message_operation();
    register_draft_action_operations();
    install_contact_ranking();
    install_icon_services();
    register_thread_list_sync();
    register_search_listing();
    platform::global_queue().async([name, completion = std::move(completion)] {
        // The configuration is read when the job runs, not when it is queued.
        VKOStoreSetup::add_sqlite_store_reporting(name, VKOConfig::shared().app_data_path,
                                                  completion);
    });
}
