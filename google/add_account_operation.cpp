/*
 * Adds an account in a chain of steps: the browser sign-in yields an authorised fetcher, the
 * look-up uses it, the account is stored, the keyring must confirm the grant, and the completion
 * step runs the follow-ups. From the storing step on, the account travels as a snapshot in the
 * previous step's result. Control moves between the main queue, timers and callbacks of the
 * sign-in flow and the keyring, so an answer can arrive late or twice. The sign-in guards against
 * that with ended_ under its mutex, the keyring step with a call_once.
 */
#include "google/add_account_operation.h"

#include "Core/logging/log.h"
#include "google/account_info.h"
#include "google/account_operations.h"
#include "google/account_startup.h"
#include "google/aliases.h"
#include "google/gmail_utility.h"
#include "google/local_info_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "platform/google/oauth_session.h"
#include "platform/net/http_session.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"

using platform::entity::transaction;
using fetcher_ptr = std::shared_ptr<platform::http_fetcher_service>;

void VKOStartAddAccountMacOperation::execute() {
    // Held weakly, so that an operation dropped before the main queue runs opens no browser.
    std::weak_ptr<VKOStartAddAccountMacOperation> weak =
        std::static_pointer_cast<VKOStartAddAccountMacOperation>(shared_from_this());
    platform::main_queue().async([weak] {
        if (auto self = weak.lock()) self->present_on_main();
    });
}

void VKOStartAddAccountMacOperation::present_on_main() {
    {
        // A step cancelled while it waited for the main queue stops here. The lock covers only the
        // test: finish_op takes the same mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        if (ended_) return;
    }
    platform::oauth_authorization_request request;
    // This runs from a queue block, after execute has returned, so a throw has to be turned into
    // the step's failure here.
    try {
        request = VKOGmailUtility::make_authorization_request(mail);
    } catch (...) {
        finish({}, std::current_exception());
        return;
    }
    std::weak_ptr<VKOStartAddAccountMacOperation> weak =
        std::static_pointer_cast<VKOStartAddAccountMacOperation>(shared_from_this());
    auto flow = platform::present_authorization_request(
        std::move(request),
        [weak](auto state, auto error) { signed_in(weak, std::move(state), std::move(error)); },
        platform::http_session::shared());
    if (flow_delegate) flow_delegate->set_my_gmail_oauth_flow(flow);

    std::function<void()> close;
    // A flow may already be over when it is returned, for example if the browser did not start; a
    // wait screen would then have nothing to wait for. The screen's cancel holds the flow weakly,
    // so pressing it late does nothing.
    if (add_account_controller && !flow->is_finished()) {
        close = add_account_controller->show_sign_in_wait([weak_flow = std::weak_ptr(flow)] {
            if (auto waiting = weak_flow.lock()) waiting->cancel(true);
        });
    }
    {
        // Settles who closes the wait screen. If the step is still running, finish_op finds the
        // closer in close_wait_; if it has ended, the closer stays in the local variable and is
        // called below. The explicit null is needed because a moved-from std::function has no
        // guaranteed state.
        std::unique_lock lock(mutex_);
        if (!ended_) {
            flow_ = flow;
            close_wait_ = std::move(close);
            close = nullptr;
        }
    }
    // The step ended while the browser was being opened (cancelled, or the
    // browser could not be started).
    if (close) close();
    if (flow->is_finished()) return;

    // The timer also fires after a completed sign-in, hence the test for a finished flow. The weak
    // pointer keeps the timer from holding the flow for the whole wait.
    platform::main_queue().after(abandon_after, [weak_flow = std::weak_ptr(flow)] {
        auto waiting = weak_flow.lock();
        if (!waiting || waiting->is_finished()) return;
        ::log_error("VKOStartAddAccountMacOperation no redirect within " +
                    std::to_string(abandon_after.count()) + " minutes: the sign-in is abandoned");
        waiting->cancel(false);
    });
}

// Static and given a weak pointer, because the flow may answer after the operation is gone. An
// error comes first; an answer with neither error nor state becomes missing_oauth_state, so the
// step cannot succeed without a grant.
void VKOStartAddAccountMacOperation::signed_in(
    const std::weak_ptr<VKOStartAddAccountMacOperation>& weak,
    std::optional<platform::google::AuthorizationState> state,
    std::optional<platform::oauth_error> error) {
    std::exception_ptr failure;
    fetcher_ptr service;
    if (error) {
        failure = VKOGmailUtility::sign_in_error(*error);
    } else if (!state) {
        failure = std::make_exception_ptr(VKOError(gmail_error::missing_oauth_state));
    } else {
        // The ID token of the answer is not proof of who signed in (a token
        // endpoint may hand out an unsigned one); the identity comes from the
        // profile and user-info answers of the authorised API instead.
        state->user_id.clear();
        state->user_email.clear();
        state->user_email_is_verified = false;
        service = std::make_shared<platform::http_fetcher_service>();
        service->authorizer = std::make_shared<platform::oauth_session>(
            std::move(*state), VKOGmailUtility::client_registration(),
            platform::http_session::shared());
    }
    auto self = weak.lock();
    if (!self) return;
    {
        // An answer that comes after the end, such as one caused by the cancel in finish_op, is
        // dropped. The lock is released before finish, which would otherwise block on it.
        std::lock_guard lock(self->mutex_);
        if (self->ended_) return;
    }
    self->finish(service ? std::any(service) : std::any(), failure);
}

// Sets ended_ and takes the flow and the closer in one locked section, so that present_on_main
// either stored them before this or sees that the step has ended. The clean-up is queued to the
// main thread and runs outside the lock.
void VKOStartAddAccountMacOperation::finish_op(std::any result, std::exception_ptr error,
                                               bool set_finished) {
    std::shared_ptr<platform::oauth_flow_session> flow;
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        flow = std::move(flow_);
        close = std::move(close_wait_);
    }
    if (flow || close) {
        platform::main_queue().async([flow, close, holder = flow_delegate] {
            if (close) close();
            if (!flow) return;
            flow->cancel(false);
            // Cleared only while the holder still has this very flow; a newer sign-in may have put
            // its own there in the meantime.
            if (holder && holder->my_gmail_oauth_flow() == flow)
                holder->set_my_gmail_oauth_flow(nullptr);
        });
    }
    VKOOperation::finish_op(std::move(result), error, set_finished);
}

void VKOAddAccountOperation::execute() {
    // Written by the sign-in's completion, read by the look-up's input; the
    // chain runs the two one after the other.
    auto handover = std::make_shared<fetcher_ptr>();

    auto sign_in = std::make_shared<VKOStartAddAccountMacOperation>();
    sign_in->mail = mail;
    sign_in->flow_delegate = flow_delegate;
    sign_in->add_account_controller = add_account_controller;
    sign_in->set_complete_block([handover](const std::shared_ptr<VKOBaseOperation>& op) {
        *handover = op ? op->result_as<fetcher_ptr>().value_or(nullptr) : nullptr;
    });

    auto info = std::make_shared<VKOFetchAccountInfoOperation>();
    // Filled in when the look-up is about to run, not when the chain is built, since the fetcher
    // does not exist before the sign-in has ended.
    info->set_input_block([handover](const std::shared_ptr<VKOBaseOperation>& op) {
        if (auto self = std::dynamic_pointer_cast<VKOFetchAccountInfoOperation>(op))
            self->service = *handover;
    });

    auto stored = std::make_shared<VKOAddAccountDataOperation>();
    auto complete = std::make_shared<VKOAddAccountCompleteOperation>();
    complete->add_account_controller = add_account_controller;
    complete->xaccount_protocol = xaccount_protocol;
    // The operation itself is passed on, because signed_in_again is known only once it has run.
    complete->stored = stored;

    // The keyring is asked before the completion step, so no welcome screen appears and no folder
    // is listed for an account whose grant was not kept. That step must directly follow `stored`:
    // it looks for it as its first dependency, and would otherwise treat a returning account as
    // new and remove its row on failure.
    run_children(
        {sign_in, info, stored, std::make_shared<VKOAddAccountKeepGrantOperation>(), complete},
        chain_mode::op_none);
}

// A snapshot set beforehand wins over the previous step's result. The zguid names the account
// whose pending writes are awaited, so an empty one is refused.
void VKOAddAccountKeepGrantOperation::execute() {
    if (!account_shadow) {
        if (auto previous = previous_result_as<std::shared_ptr<VKOAccountShadow>>())
            account_shadow = *previous;
    }
    if (!account_shadow || account_shadow->zguid.empty())
        throw VKOError(data_error::missing_account);
    auto self = std::static_pointer_cast<VKOAddAccountKeepGrantOperation>(shared_from_this());
    // The time limit starts before the question is asked, so that it also covers a keyring that
    // never calls back. The callback holds the operation strongly until then.
    wait_for_keyring();
    VKOStoreHooks::credential_store()->after_writes(
        account_shadow->zguid, [self](const std::string& failure) { self->answered(failure); });
}

// Checks once per wait_limit and starts itself again while there is reason to wait. With a prompt
// open at the first check and closed at the second, the second still waits, and the third gives up
// if no answer has come.
void VKOAddAccountKeepGrantOperation::wait_for_keyring() {
    std::weak_ptr<VKOAddAccountKeepGrantOperation> weak =
        std::static_pointer_cast<VKOAddAccountKeepGrantOperation>(shared_from_this());
    platform::global_queue().after(wait_limit, [weak] {
        auto waiting = weak.lock();
        if (!waiting || waiting->is_finished()) return;
        // The user may still unlock the keyring: failing now would drop a
        // grant the keyring is about to keep.
        if (VKOStoreHooks::credential_store()->prompt_open()) {
            waiting->prompt_seen_ = true;
            waiting->wait_for_keyring();
            return;
        }
        // The user has just answered a prompt: the call that asked is ending
        // and its outcome (a refusal in the keyring's own words, or the grant
        // kept) is on its way.
        if (waiting->prompt_seen_.exchange(false)) {
            waiting->wait_for_keyring();
            return;
        }
        waiting->answered(
            "the keyring did not answer within " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(waiting->wait_limit).count()) +
            " s");
    });
}

void VKOAddAccountKeepGrantOperation::answered(const std::string& failure) {
    // The keyring's answer and the time limit may come on different threads. The first one
    // decides, and the other is dropped.
    std::call_once(answer_, [&] {
        if (failure.empty()) {
            finish(account_shadow, nullptr);
            return;
        }
        ::log_error("VKOAddAccountKeepGrantOperation " + account_shadow->mail + " " + failure);
        std::string text = platform::localized("Kova Mail could not keep the sign-in of ") +
                           account_shadow->mail +
                           platform::localized(
                               " in the desktop keyring, so the account was not "
                               "added (") +
                           failure +
                           platform::localized(
                               "). The keyring may be locked or missing: unlock "
                               "or start it, then add the account again.");
        auto error = std::make_exception_ptr(VKOError("credential_store", 1, std::move(text)));
        auto self = std::static_pointer_cast<VKOAddAccountKeepGrantOperation>(shared_from_this());
        // The cast gives null when the step before is of another kind; the account then counts as
        // newly added.
        auto stored = std::dynamic_pointer_cast<VKOAddAccountDataOperation>(first_dependency());
        auto stack = platform::entity::stack::default_stack();
        // A signed-out account signing in again stays as it was: signed out.
        if (!stack || !stack->has_store() || (stored && stored->signed_in_again)) {
            finish({}, error);
            return;
        }
        // Nothing of the account stays: its row, folder and whatever part of
        // the grant reached the keyring go together.
        stack->perform_write(
            [row = account_shadow->account](platform::entity::transaction& tx) {
                // The row is looked up again in this transaction, as it may have been removed
                // since the snapshot was taken.
                if (auto kept = account_in(tx, row); kept && !kept->is_deleted()) tx.remove(kept);
            },
            [self, error](std::exception_ptr removal) {
                if (removal)
                    ::log_error("VKOAddAccountKeepGrantOperation cannot remove the account");
                self->finish({}, error);
            });
    });
}

void VKOAddAccountCompleteOperation::execute() {
    if (!account_shadow) {
        if (auto previous = previous_result_as<std::shared_ptr<VKOAccountShadow>>())
            account_shadow = *previous;
    }
    if (!account_shadow) throw VKOError(data_error::missing_account);

    auto local = std::make_shared<VKOLocalInfoOperation>();
    local->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& op) {
        VKOLocalInfo::shared().apply_local_info(op);
    });

    // The welcome screen and its answer, for a new account only.
    std::vector<std::shared_ptr<VKOBaseOperation>> welcome;
    // Without the storing step to ask, the account is treated as new and the welcome screen is
    // shown.
    if (!stored || !stored->signed_in_again) {
        auto screen = std::make_shared<VKOAddAccountInterfaceOperation>();
        screen->account_shadow = account_shadow;
        screen->add_account_controller = add_account_controller;
        auto answer = std::make_shared<VKOAddAccountPushSubChooseDataOperation>();
        answer->account_shadow = account_shadow;
        welcome = {screen, answer};
    }

    // Runs whatever happened before it: a listing skipped by a cancel would
    // report an account without folders as added.
    auto folders = VKOAccountServices::make_list_folders_operation(account_shadow);
    folders->cancel_interrupt_chain = false;
    folders->error_interrupt_chain = false;

    auto select = std::make_shared<VKOSelectAccountOperation>();
    // The fallback matters because the select step does nothing without a manager, and the new
    // account would not become current.
    select->xaccount_protocol = xaccount_protocol ? xaccount_protocol : VKOAccountManager::shared();
    select->account_shadow = account_shadow;

    auto push = VKOAccountServices::make_push_account_operation(account_shadow);
    // Push, newsletter and aliases are extras: a failure of one neither stops the steps after it
    // nor makes the added account count as failed.
    make_tolerant(*push);
    auto newsletter = std::make_shared<VKONewsletterOperation>();
    newsletter->account_shadow = account_shadow;
    make_tolerant(*newsletter);
    auto aliases = std::make_shared<VKOAliasListOperation>();
    aliases->account_shadow = account_shadow;
    make_tolerant(*aliases);

    // The answer step directly follows the screen, because it can read the choice from the
    // screen's result, and both come before push and newsletter, so the choice is stored by then.
    // The visibility step runs with the new row in place, so a second enabled account brings up
    // the all-accounts entry.
    std::vector<std::shared_ptr<VKOBaseOperation>> steps = {local};
    steps.insert(steps.end(), welcome.begin(), welcome.end());
    steps.insert(steps.end(),
                 {std::make_shared<VKOAllAccountManagerVisiblityOperation>(), folders, select, push,
                  newsletter, aliases, std::make_shared<VKOReorderAccountDataOperation>()});
    run_children(steps, chain_mode::op_none);
}

// Returns without finishing: the step stays executing, and the chain waits, until
// add_account_answered is called.
void VKOAddAccountInterfaceOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    if (!add_account_controller) throw VKOError(data_error::generic_error);
    auto self = std::static_pointer_cast<VKOAddAccountInterfaceOperation>(shared_from_this());
    auto show = [self] {
        // Tested again because the block may have been queued, and the step may have ended before
        // the main thread reached it.
        if (self->is_finished() || self->is_cancelled()) return;
        // The screen gets a weak reference, so this hand-over does not keep the operation alive.
        std::weak_ptr<VKOAddAccountResultViewControllerProtocol> delegate = self;
        auto& maker = *self->add_account_controller;
        maker.present_controller(maker.create_view_controller(self->account_shadow, delegate));
    };
    if (platform::is_main_thread())
        show();
    else
        platform::main_queue().async(show);
}

void VKOAddAccountInterfaceOperation::add_account_answered(
    const VKOAccountPushNewsletterChoose& choice) {
    // Only the first answer of a running step counts; a second one, or one after a cancel, is
    // ignored.
    if (state() != State::executing || is_cancelled()) return;
    finish(choice, nullptr);
}

bool VKOAddAccountPushSubChooseDataOperation::data(transaction& tx) {
    // A choice set beforehand is kept. With neither that nor a result from the screen the step
    // fails, and no default is assumed.
    if (!psc) psc = previous_result_as<VKOAccountPushNewsletterChoose>();
    if (!psc) throw VKOError(data_error::missing_add_account_choice);
    // The screen may have been open for long, so the row is fetched again in this transaction, and
    // a deleted account fails the step.
    auto row = account_shadow ? account_in(tx, account_shadow->account) : nullptr;
    if (!row || row->is_deleted()) throw VKOError(data_error::missing_account);

    // Push accepted and newsletter declined, for example, gives p_add and none.
    auto push = psc->push ? push_condition::p_add : push_condition::p_none;
    auto newsletter = psc->newsletter ? newsletter_condition::waiting : newsletter_condition::none;
    row->set_pushState(::raw_value(push));
    row->set_newsletterState(::raw_value(newsletter));
    // The snapshot is updated along with the row, because the push and newsletter steps were given
    // this same object and would otherwise see the states from before the answer.
    account_shadow->push_state = push;
    account_shadow->newsletter_state = newsletter;
    return true;
}
