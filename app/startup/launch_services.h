// What the launch, the start-up chain and the quit need of the subsystems
// that draw on them: accounts, synchronisation, message content, actions,
// icons and contacts, and the panes of the main window. Each is one small
// interface; the program's composition (app/shell) installs the real
// services, and until a subsystem provides its own, a stand-in logs each call
// and does nothing.
//
// The start-up chain owns the input hooks of the steps these factories make
// (it logs each step as it starts): an operation made here must not rely on
// its own input_block.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/error/errors.h"
#include "Core/operations/base_operation.h"
#include "composer/composer_info_bag.h"
#include "google/account_services.h"
#include "google/gmail_auth_flow.h"
#include "platform/foundation/undo_manager.h"
#include "store/model/enums.h"

// The account manager's start-up (account subsystem).
class VKOAccountsLaunchService {
  public:
    virtual ~VKOAccountsLaunchService() = default;
    // Creates the shared account manager; when no enabled account exists it
    // runs the sign-in and then chooses the current account. Fails with the
    // sign-in's error.
    virtual std::shared_ptr<VKOBaseOperation> make_create_account_manager_operation(
        std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller) = 0;
    // Lists the send-as addresses of every enabled account into alias rows.
    virtual std::shared_ptr<VKOBaseOperation> make_all_aliases_list_operation() = 0;
};

// The app cycle and the IMAP IDLE supervisor (synchronisation).
class VKOSyncLaunchService {
  public:
    virtual ~VKOSyncLaunchService() = default;
    virtual void start_cycle() = 0;
    virtual void idle_start() = 0;
    // Calls `done` (any thread) with the clean-up's error, or none.
    virtual void clean_folderless_messages(std::function<void(std::optional<VKOError>)> done) = 0;
    // The holder of the running browser sign-in.
    virtual GmailAuthFlowProtocol& auth_flow_holder() = 0;
    virtual void clear_dock_badge() = 0;
};

// The attachment and HTML managers (message content).
class VKOContentLaunchService {
  public:
    virtual ~VKOContentLaunchService() = default;
    virtual void ensure_attachment_manager() = 0;
    // Copy the web views' resources into their freshly emptied folders;
    // failures are logged and do not stop the launch.
    virtual void load_render_html(const std::optional<std::filesystem::path>& assets) = 0;
    virtual void load_composer_html(const std::optional<std::filesystem::path>& assets) = 0;
    virtual void load_signature_html(const std::optional<std::filesystem::path>& assets) = 0;
};

// The action manager (actions).
class VKOActionsLaunchService {
  public:
    virtual ~VKOActionsLaunchService() = default;
    // The entry of every user command, with no selection; `bag` fills a new
    // composer for compose_custom. Any thread.
    virtual void perform_action(vko_action_type type, std::optional<VKOComposerInfoBag> bag) = 0;
    // Turns actions left running by the previous run into failed ones, at most
    // `limit`, and logs its own failure.
    virtual void reset_pending_actions(int limit) = 0;
    // The main window's undo manager, once the interface has loaded.
    virtual void set_undo_manager(std::shared_ptr<platform::undo_manager> manager) = 0;
    // Drafts being sent, and actions running (main thread).
    virtual std::size_t sending_count() const = 0;
    virtual int acting() const = 0;
    // The quit has begun: no failed action is retried any more.
    virtual void stop_retrying() = 0;
    // The quit was called off: failed actions are retried again.
    virtual void resume_retrying() = 0;
};

// The avatar service and the contact import (contacts and icons).
class VKOPeopleLaunchService {
  public:
    virtual ~VKOPeopleLaunchService() = default;
    // Sets the icon root, builds the icon folders and turns the service on.
    virtual void prepare_icon_paths(const std::filesystem::path& icon_path) = 0;
    virtual std::shared_ptr<VKOBaseOperation> make_contact_import_operation() = 0;
};

// The panes of the main window and what comes with them (main window).
class VKOInterfaceLaunchService {
  public:
    virtual ~VKOInterfaceLaunchService() = default;
    virtual void limit_font_cache(int entries) = 0;
    virtual void index_inbox_images() = 0;
    // Completes the panes once the start-up chain reached its second step.
    virtual void post_load_interface() = 0;
    virtual void start_key_monitor() = 0;
};

struct VKOLaunchServices {
    // Every member set: the subsystems' own services where they exist, the
    // stand-ins for the others.
    static VKOLaunchServices& shared();

    std::shared_ptr<VKOAccountsLaunchService> accounts;
    std::shared_ptr<VKOSyncLaunchService> sync;
    std::shared_ptr<VKOContentLaunchService> content;
    std::shared_ptr<VKOActionsLaunchService> actions;
    std::shared_ptr<VKOPeopleLaunchService> people;
    std::shared_ptr<VKOInterfaceLaunchService> interface;
    // Shows an error to the user (main thread or any: it hops itself).
    std::function<void(const VKOError&)> present_error;
};
