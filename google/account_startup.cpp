/*
 * Runs the account steps of a start as chains of child operations. Data steps read or change rows
 * inside a store transaction, and the steps after them act on what was read: a sign-in, a
 * signed-out notice, or the account made current. A follow-up takes its input from the result of
 * the step just before it, so the order given to run_children is part of the logic. Rows leave a
 * transaction as VKOAccountShadow snapshots, and the selection looks the live row up again on the
 * main queue.
 */
#include "google/account_startup.h"

#include "Core/error/user_cancel.h"
#include "Core/logging/log.h"
#include "google/all_accounts.h"
#include "google/sign_in_refusals.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/user_defaults.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

using platform::entity::transaction;

namespace {

// The rows belong to the transaction, so the callers here only count them or wrap one in a
// snapshot before it ends. Both counting callers pass false for with_entry, which keeps the
// all-accounts entry out of the number of real accounts.
std::vector<std::shared_ptr<VKOAccount>> fetch_accounts(transaction& tx, bool with_entry) {
    auto clauses = VKOAccountQueryUtility::account_clauses(with_entry, account_type::none,
                                                           account_state::enabled, false);
    std::vector<std::shared_ptr<VKOAccount>> out;
    for (auto& o : tx.fetch(clauses.request))
        out.push_back(std::static_pointer_cast<VKOAccount>(o));
    return out;
}

}  // namespace

std::shared_ptr<VKOCreateAccountManagerOperation> VKOCreateAccountManagerOperation::make(
    std::shared_ptr<VKOAccountManagerProtocol> manager,
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> controller) {
    auto op = std::make_shared<VKOCreateAccountManagerOperation>();
    op->xaccount_protocol = std::move(manager);
    op->add_account_controller = std::move(controller);
    // Reports at the end of the whole chain. A missing operation counts as no error, and a
    // cancelled sign-in is still logged although nothing is shown.
    op->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& finished) {
        auto error = finished ? finished->error() : std::nullopt;
        if (!error) return;
        ::log_error("VKOCreateAccountManagerOperation " + error->localized_description());
        if (!is_user_cancel(*error)) VKOAccountServices::present_error(*error);
    });
    return op;
}

void VKOCreateAccountManagerOperation::execute() {
    auto add_first = std::make_shared<VKOAccountCheckAddFirstOperation>();
    add_first->add_account_controller = add_account_controller;
    auto check = std::make_shared<VKOAccountCheckSelectionOperation>();
    check->xaccount_protocol = xaccount_protocol;
    // The order matters. The entry has to exist before its visibility is set, because that step
    // does nothing without one. The sign-in comes before the selection, so that an account added
    // just now can be made current in the same start.
    run_children({std::make_shared<VKOAllAccountCreateOperation>(),
                  std::make_shared<VKOAllAccountManagerVisiblityOperation>(), add_first, check,
                  std::make_shared<VKOAccountCheckSignedOutOperation>()},
                 chain_mode::op_none);
}

VKOAccountCheckSignedOutOperation::VKOAccountCheckSignedOutOperation() {
    make_tolerant(*this);
}

void VKOAccountCheckSignedOutOperation::execute() {
    // Carries what the second step needs out of the transaction: the refusal flag is copied here,
    // so the check never reads the live row.
    struct account_check {
        std::shared_ptr<VKOAccountShadow> shadow;
        bool refused = false;
    };
    using checks = std::vector<account_check>;
    // Split in two so that the store transaction is over before the keyring is asked, which may
    // take long.
    auto list = std::make_shared<VKODataOperation<checks>>();
    list->data_block = [](transaction& tx) {
        auto clauses = VKOAccountQueryUtility::account_clauses(false, account_type::gmail,
                                                               account_state::enabled, false);
        checks out;
        for (auto& o : tx.fetch(clauses.request)) {
            auto row = std::static_pointer_cast<VKOAccount>(o);
            out.push_back({std::make_shared<VKOAccountShadow>(row), row->signInRefused() == 1});
        }
        return out;
    };
    auto check = std::make_shared<VKOBaseOperation>();
    check->set_execute_block([](const std::shared_ptr<VKOBaseOperation>& op) {
        // If the listing failed there is no result, and the empty list makes this step end without
        // a notice.
        for (const auto& [shadow, refused] : op->previous_result_as<checks>().value_or(checks{})) {
            // Gmail refused it in an earlier run: told again, and nothing
            // of it is offered to Gmail until the user signs in.
            if (refused) {
                VKOSignInRefusals::refuse(shadow->mail);
                continue;
            }
            // Three outcomes: token data present means signed in, a VKOError means the keyring
            // could not tell, and both move on to the next account. Only an empty answer falls
            // through to the notice.
            try {
                if (!shadow->tokenData().empty()) continue;
            } catch (const VKOError&) {
                continue;
            }
            ::log_error("VKOAccountCheckSignedOutOperation " + shadow->mail +
                        " signed out: the keyring holds no sign-in of it");
            VKOAccountServices::present_signed_out(shadow->mail, signed_out_reason::keyring_lost);
        }
        op->finish({}, nullptr);
    });
    run_children({list, check}, chain_mode::op_none);
}

VKOAllAccountManagerVisiblityOperation::VKOAllAccountManagerVisiblityOperation() {
    make_tolerant(*this);
}

// With one enabled account the entry becomes disabled, with two it becomes enabled. The state is
// written only when it differs, so a run that changes nothing leaves the row untouched.
std::monostate VKOAllAccountManagerVisiblityOperation::data(transaction& tx) {
    auto enabled = fetch_accounts(tx, false).size();
    if (auto entry = VKOAccountQueryUtility::fetch_account_of_type(tx)) {
        auto state = enabled >= 2 ? account_state::enabled : account_state::disabled;
        if (entry->accountState() != ::raw_value(state))
            entry->set_accountState(::raw_value(state));
    }
    return {};
}

VKOAccountCheckAddFirstOperation::VKOAccountCheckAddFirstOperation() {
    make_tolerant(*this);
}

void VKOAccountCheckAddFirstOperation::execute() {
    run_children(
        {std::make_shared<VKOAccountCheckAddFirstDataOperation>(),
         VKOAccountServices::make_add_account_operation(std::nullopt, add_account_controller)},
        chain_mode::op_none);
}

VKOAccountCheckAddFirstDataOperation::VKOAccountCheckAddFirstDataOperation() {
    make_tolerant(*this);
}

bool VKOAccountCheckAddFirstDataOperation::data(transaction& tx) {
    return !fetch_accounts(tx, false).empty();
}

// `found` points into `result`, so it is read before the move; it is null, without a throw, when
// the result is empty or of another type. The cancel comes before the base class finishes the
// step, so that the sign-in waiting on it already sees a cancelled predecessor.
void VKOAccountCheckAddFirstDataOperation::finish(std::any result, std::exception_ptr error) {
    auto* found = std::any_cast<bool>(&result);
    if (!error && found && *found) cancel_op(false);
    VKODataOperation<bool>::finish(std::move(result), error);
}

VKOAccountCheckSelectionOperation::VKOAccountCheckSelectionOperation() {
    make_tolerant(*this);
}

void VKOAccountCheckSelectionOperation::execute() {
    auto choose = std::make_shared<VKOAccountCheckSelectionDataOperation>();
    // Without a manager the key stays unset and the choice fails with invalid_input. The select
    // step then ends without selecting, since it tests for the manager itself.
    if (xaccount_protocol) choose->last_email_key = xaccount_protocol->x_last_email_key();
    auto select = std::make_shared<VKOSelectAccountOperation>();
    select->xaccount_protocol = xaccount_protocol;
    // Hands the choice over. Both tests are needed: there may be no result at all, or a null
    // snapshot, which is the valid answer when there is no account to select.
    select->set_input_block([](const std::shared_ptr<VKOBaseOperation>& op) {
        auto self = std::dynamic_pointer_cast<VKOSelectAccountOperation>(op);
        if (!self) return;
        auto shadow = self->previous_result_as<std::shared_ptr<VKOAccountShadow>>();
        if (shadow && *shadow) self->account_shadow = *shadow;
    });
    run_children({choose, select}, chain_mode::op_none);
}

VKOAccountCheckSelectionDataOperation::VKOAccountCheckSelectionDataOperation() {
    make_tolerant(*this);
}

// Without a remembered match, two enabled accounts lead to the entry, which the visibility step
// has enabled earlier in the start-up chain. With one account the entry is disabled, and the first
// account is taken.
std::shared_ptr<VKOAccountShadow> VKOAccountCheckSelectionDataOperation::data(transaction& tx) {
    if (!last_email_key) throw VKOError(operation_error::invalid_input);
    auto accounts = fetch_accounts(tx, true);
    if (auto last = platform::user_defaults::shared().string(*last_email_key)) {
        auto wanted = VKOAccountQueryUtility::normalized_mail(*last);
        for (auto& row : accounts) {
            // A row without an address cannot match and is passed over.
            auto mail = row->mail();
            if (mail && VKOAccountQueryUtility::normalized_mail(*mail) == wanted)
                return std::make_shared<VKOAccountShadow>(row);
        }
    }
    auto entry = VKOAccountQueryUtility::fetch_account_of_type(tx);
    if (entry && entry->accountState() == ::raw_value(account_state::enabled))
        return std::make_shared<VKOAccountShadow>(entry);
    if (!accounts.empty()) return std::make_shared<VKOAccountShadow>(accounts.front());
    return nullptr;
}

VKOSelectAccountOperation::VKOSelectAccountOperation() {
    make_tolerant(*this);
}

void VKOSelectAccountOperation::execute() {
    if (!account_shadow || !account_shadow->account || !xaccount_protocol)
        return finish({}, nullptr);
    auto self = std::static_pointer_cast<VKOSelectAccountOperation>(shared_from_this());
    // The strong capture keeps the operation alive until the main queue gets to it. Only the
    // entity and row id of the snapshot's row are used; the manager is given the main context's
    // own object.
    platform::main_queue().async([self] {
        const auto& stored = *self->account_shadow->account;
        if (auto context = platform::entity::main_context::shared()) {
            auto live = std::static_pointer_cast<VKOAccount>(
                context->objects().object_with_id(stored.entity(), stored.row_id()));
            if (live) self->xaccount_protocol->select_account(live, false);
        }
        // Reached also when the row or the context is gone, since the chain would otherwise wait
        // for ever.
        self->finish({}, nullptr);
    });
}
