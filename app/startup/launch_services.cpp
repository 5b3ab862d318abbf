/*
 * Supplies the default set of services that the launch, the start-up chain and the quit call
 * through VKOLaunchServices. Most are thin adapters that pass each call to a subsystem's shared
 * manager and hold no state of their own; the interface service merely logs what was asked of it.
 * The set is built on the first call of shared(), which also installs the hooks linking
 * synchronisation to accounts, content and actions. Callers get a mutable reference, so a service
 * replaced there is seen by every later lookup.
 */
#include "app/startup/launch_services.h"

#include "Core/logging/log.h"
#include "actions/action_clean_folder_operations.h"
#include "actions/action_manager.h"
#include "content/attachment_manager.h"
#include "content/html_manager.h"
#include "content/import_hooks.h"
#include "google/account_startup.h"
#include "google/aliases.h"
#include "people/contact_import.h"
#include "people/icon_manager.h"
#include "sync/app_cycle_manager.h"
#include "sync/idle_manager.h"
#include "sync/new_mail_notifications.h"
#include "sync/push_operations.h"

namespace {

void not_built(const std::string& call) {
    log_info(call + " skipped: not in this build");
}

// The account manager of the account subsystem.
class manager_accounts final : public VKOAccountsLaunchService {
  public:
    std::shared_ptr<VKOBaseOperation> make_create_account_manager_operation(
        std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> controller) override {
        return VKOCreateAccountManagerOperation::make(VKOAccountManager::shared(),
                                                      std::move(controller));
    }
    std::shared_ptr<VKOBaseOperation> make_all_aliases_list_operation() override {
        return std::make_shared<VKOAllAliasesListOperation>();
    }
};

// The app cycle, push registration and new-mail notifications of
// synchronisation.
class cycle_sync final : public VKOSyncLaunchService {
  public:
    // The constructor's work is process-wide: it sets hooks in other subsystems that have no
    // access to synchronisation. They refer to shared objects and not to this one, so they stay
    // installed if another sync service takes its place.
    cycle_sync() {
        VKOAccountServices::set_push_account_factory([](std::shared_ptr<VKOAccountShadow> shadow) {
            auto op = std::make_shared<VKOPushAccountOperation>();
            op->account_shadow = std::move(shadow);
            return op;
        });
        VKOImportHooks::set_new_message_notifier(&VKONotificationCenterUtility::notify_new_message);
        // Lets a folder clean-up refresh the folder through the app cycle, which acts on it if it
        // is active.
        VKOFolderCleaner::set_folder_refresher([](const std::shared_ptr<VKOFolder>& folder) {
            VKOAppCycleManager::shared().refresh_folder_if_active(folder);
        });
    }
    void start_cycle() override { VKOAppCycleManager::shared().start_cycle(); }
    // A registration that an earlier run requested but did not complete
    // completes first, so that the supervisor's first look finds its account.
    void idle_start() override {
        // The completion block is set before the operation is queued, since the pass could
        // otherwise finish without starting the supervisor. The block ignores the operation it
        // receives, so it starts the supervisor without looking at how the pass ended.
        auto pass = std::make_shared<VKOPushMultipleAccountOperation>();
        pass->set_complete_block(
            [](const std::shared_ptr<VKOBaseOperation>&) { VKOIdleManager::shared()->start(); });
        VKOAppCycleManager::shared().refresh_push_queue.add_operation(pass);
    }
    void clean_folderless_messages(std::function<void(std::optional<VKOError>)> done) override {
        VKOAppCycleManager::shared().clean_folderless_messages(std::move(done));
    }
    // The app cycle manager is itself the holder, so the add operation and the URL handler meet at
    // the same flow as long as both come through this service.
    GmailAuthFlowProtocol& auth_flow_holder() override { return VKOAppCycleManager::shared(); }
    void clear_dock_badge() override { VKONotificationCenterUtility::clear_dock_badge(); }
};

// The attachment and HTML managers of message content.
class managers_content final : public VKOContentLaunchService {
  public:
    // Asking for the shared manager is the whole effect; the returned reference is not needed.
    void ensure_attachment_manager() override { VKOAttachmentManager::shared(); }
    void load_render_html(const std::optional<std::filesystem::path>& assets) override {
        VKOHtmlManager::shared().load_render_html(assets);
    }
    void load_composer_html(const std::optional<std::filesystem::path>& assets) override {
        VKOHtmlManager::shared().load_composer_html(assets);
    }
    void load_signature_html(const std::optional<std::filesystem::path>& assets) override {
        VKOHtmlManager::shared().load_signature_html(assets);
    }
};

// The action manager of the actions subsystem.
class manager_actions final : public VKOActionsLaunchService {
  public:
    // Logs the action's raw value and, when a bag is given, its attachment count, then forwards
    // both to the action manager. Two files give a line ending in "with 2 attachments".
    void perform_action(vko_action_type type, std::optional<VKOComposerInfoBag> bag) override {
        std::string call = "perform_action " + std::string(action_type_raw_value(type));
        if (bag) call += " with " + std::to_string(bag->ci_attachments.size()) + " attachments";
        log_verbose(call);
        VKOActionManager::arguments args;
        // Moves the bag's contents out, so the count for the log has to be read before this.
        // Without a bag the argument keeps its default.
        if (bag) args.composer_bag = std::move(*bag);
        VKOActionManager::shared()->perform_action(type, std::move(args));
    }
    void reset_pending_actions(int limit) override {
        VKOActionManager::shared()->reset_pending_actions(limit);
    }
    void set_undo_manager(std::shared_ptr<platform::undo_manager> manager) override {
        VKOActionManager::shared()->set_undo_manager(std::move(manager));
    }
    std::size_t sending_count() const override {
        return VKOActionManager::shared()->sending_guids().size();
    }
    int acting() const override { return VKOActionManager::shared()->actingx.load(); }
    // A plain flag on the shared manager, not a count: one resume_retrying() undoes any number of
    // these calls.
    void stop_retrying() override { VKOActionManager::shared()->terminatingx = true; }
    void resume_retrying() override { VKOActionManager::shared()->terminatingx = false; }
};

// The avatar service and the contact import of the contacts subsystem.
class contacts_people final : public VKOPeopleLaunchService {
  public:
    void prepare_icon_paths(const std::filesystem::path& icon_path) override {
        VKOIconManager::shared()->start(icon_path);
    }
    std::shared_ptr<VKOBaseOperation> make_contact_import_operation() override {
        auto import = std::make_shared<VKOContactImportOperation>();
        // Applied before the operation is handed out, so the start-up chain receives it already
        // adjusted.
        make_tolerant(*import);
        return import;
    }
};

// Keeps the interface member non-null, so callers need no check before the main window's panes are
// installed.
class standin_interface final : public VKOInterfaceLaunchService {
  public:
    void limit_font_cache(int) override { not_built("font_cache"); }
    void index_inbox_images() override { not_built("load_image_index"); }
    void post_load_interface() override { not_built("post_load_interface"); }
    void start_key_monitor() override { not_built("VKOKeyBoardEvents.start"); }
};

}  // namespace

VKOLaunchServices& VKOLaunchServices::shared() {
    // Initialised once, even when several threads arrive together. The services are constructed
    // during that initialisation, so none of their constructors may call shared(), which would
    // re-enter it. The lock covers construction alone: replace members before other threads read
    // them. The default present_error writes to the log.
    static VKOLaunchServices services{
        .accounts = std::make_shared<manager_accounts>(),
        .sync = std::make_shared<cycle_sync>(),
        .content = std::make_shared<managers_content>(),
        .actions = std::make_shared<manager_actions>(),
        .people = std::make_shared<contacts_people>(),
        .interface = std::make_shared<standin_interface>(),
        .present_error =
            [](const VKOError& e) { log_error("present_error " + e.localized_description()); },
    };
    return services;
}
