/*
 * Turns start-up into a list of child operations: execute builds and wires each step first and
 * only then hands the list to the sub-queue, so a missing view controller factory throws before
 * any step exists. The services make the account, alias and contact steps, while the minimal step
 * is a plain operation whose block calls minimal_startup.
 */
#include "app/startup/start_app_operation.h"

#include "Core/config/config.h"
#include "Core/error/user_cancel.h"
#include "Core/logging/log.h"

namespace {

void log_step_start(VKOBaseOperation& op, std::string name) {
    op.set_input_block([name = std::move(name)](const std::shared_ptr<VKOBaseOperation>&) {
        log_verbose("start_app_operation step " + name);
    });
}

// Icons, attachments, the main interface, the app cycle and IDLE. A missing
// folder throws before the interface is completed.
void minimal_startup(VKOLaunchServices& s, const std::weak_ptr<VKOStartAppOperation>& start_op) {
    const VKOConfig& config = VKOConfig::shared();
    if (!config.app_icons_path) throw VKOError(icon_error::missing_path);
    s.people->prepare_icon_paths(*config.app_icons_path);

    s.content->ensure_attachment_manager();
    if (!config.app_attach_cache_path) throw VKOError(path_error::invalid_path);

    // Both pointers are weak: if the operation or its delegate is gone, the interface is skipped
    // but the app cycle and IDLE still start.
    if (auto self = start_op.lock()) {
        if (auto delegate = self->startup_delegate.lock()) delegate->load_interface();
    }
    s.sync->start_cycle();
    s.sync->idle_start();
}

}  // namespace

void VKOStartAppOperation::execute() {
    if (!add_account_create_view_controller) {
        throw VKOError(data_error::missing_add_account_view_controller);
    }
    VKOLaunchServices& s = *services;

    auto accounts =
        s.accounts->make_create_account_manager_operation(add_account_create_view_controller);
    accounts->set_complete_block(
        [present = s.present_error](const std::shared_ptr<VKOBaseOperation>& op) {
            if (!op) return;
            auto error = op->error();
            if (!error) return;
            ::log_error("VKOCreateAccountManagerOperation " + error->localized_description());
            // A cancelled sign-in is logged like other errors but not presented to the user.
            if (!is_user_cancel(*error) && present) present(*error);
        });
    log_step_start(*accounts, "VKOCreateAccountManagerOperation");

    auto minimal = std::make_shared<VKOBaseOperation>();
    // Weak, because the block is stored in a step this operation runs: a strong pointer there
    // could keep the operation alive through its own child.
    std::weak_ptr<VKOStartAppOperation> weak_self =
        std::static_pointer_cast<VKOStartAppOperation>(shared_from_this());
    minimal->set_execute_block(
        [weak_self, services = services](const std::shared_ptr<VKOBaseOperation>& op) {
            minimal_startup(*services, weak_self);
            // Not reached when minimal_startup throws, so a missing folder never ends the step as
            // a success.
            if (op) op->finish({}, nullptr);
        });
    log_step_start(*minimal, "minimal_startup_done");

    auto aliases = s.accounts->make_all_aliases_list_operation();
    log_step_start(*aliases, "VKOAllAliasesListOperation");

    VKOOperationList steps{accounts, minimal, aliases};
    if (import_contacts) {
        auto contacts = s.people->make_contact_import_operation();
        log_step_start(*contacts, "VKOContactImportOperation");
        steps.push_back(contacts);
    }
    for (const auto& step : steps) make_tolerant(*step);
    // One at a time, so the main interface is not loaded while the account step still runs.
    sub_queue().set_max_concurrent(1);
    run_children(steps, chain_mode::op_none);
}
