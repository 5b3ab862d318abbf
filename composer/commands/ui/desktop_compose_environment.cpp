/*
 * Binds the compose commands' hooks to the application's shared services, so that the commands
 * themselves need not know them. The hooks built here capture nothing: the selected folder, a
 * preference or the attachment manager is looked up at the moment of the call. The two functions
 * that come from the caller are moved in unchanged, so whatever they refer to has to live as long
 * as the environment.
 */
#include "composer/commands/ui/desktop_compose_environment.h"

#include "Core/preferences/preference_data.h"
#include "composer/commands/ui/fetch_attachments_view_controller.h"
#include "google/account_manager.h"
#include "mainwindow/presenters/presenter_utility.h"

VKOComposeEnvironment desktop_compose_environment(
    std::function<platform::operation_queue&()> composer_queue,
    std::function<void(const std::shared_ptr<VKODraftCreateDataOperation>&)> launch_composer) {
    VKOComposeEnvironment environment;
    environment.composer_queue = std::move(composer_queue);
    environment.launch_composer = std::move(launch_composer);
    environment.selected_folder = [] { return VKOAccountManager::shared()->my_selected_folder(); };
    environment.preference = [](const std::string& key) {
        return VKOPreferenceData::shared().get(key);
    };
    environment.fetch_attachments = [](const std::shared_ptr<VKOMessage>& message,
                                       VKOAttachmentManager::completion done) {
        VKOAttachmentManager::shared().fetch_message_attachments(
            message, attachment_type_filter::all, false, std::move(done));
    };
    // Each call builds a new view, so one download's window shares no state with another's.
    environment.make_progress_view = []() -> std::shared_ptr<VKOPresentable> {
        return std::make_shared<VKOComposerFetchAttachmentsViewController>();
    };
    environment.present = [](const std::shared_ptr<VKOPresentable>& view) {
        VKOPresenterUtility::present_controller(view, nullptr, false);
    };
    environment.dismiss = [](const std::shared_ptr<VKOPresentable>& view) {
        VKOPresenterUtility::dismiss_controller(view);
    };
    return environment;
}
