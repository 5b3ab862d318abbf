// Adding a Google account: the sign-in in the user's browser, who the user
// is, the stored account, and the steps that make it ready for use (the
// welcome screen's answer, folders, selection, aliases, place in the list).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "google/account_manager.h"
#include "google/account_services.h"
#include "google/gmail_auth_flow.h"
#include "platform/google/authorized_fetch.h"
#include "platform/google/oauth_flow.h"
#include "store/shadow/account_shadow.h"

class VKOAddAccountDataOperation;

// Needs: nothing but the OAuth settings; `flow_delegate` keeps the running
// flow for the application's URL handler, `add_account_controller` (when
// set) shows the wait window with its Cancel control. Produces: an HTTP
// fetcher service whose authorizer is the new session. The session carries
// no identity: who signed in is read later from the profile and user-info
// answers, never from the token answer's ID token. Fails with
// gmail_error.invalid_url or create_ouath_config (no request could be made),
// gmail_error.user_canceled (Cancel, the window closed, the flow cancelled,
// consent refused, or no redirect within `abandon_after`),
// gmail_error.missing_oauth_state, or an "oauth" error that tells in words
// why the OAuth client failed (browser not started, token exchange failed).
// Runs once.
class VKOStartAddAccountMacOperation
    : public VKOOperation<std::shared_ptr<platform::http_fetcher_service>> {
  public:
    // A sign-in left unanswered this long is abandoned, so that it does not
    // hold the account queue (and at first start the start-up) for ever.
    static constexpr std::chrono::minutes abandon_after{10};

    std::optional<std::string> mail;
    std::shared_ptr<GmailAuthFlowProtocol> flow_delegate;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;

    void execute() override;
    // Also ends a waiting browser flow, so that its redirect is refused.
    void finish_op(std::any result, std::exception_ptr error, bool set_finished) override;

  private:
    void present_on_main();
    static void signed_in(const std::weak_ptr<VKOStartAddAccountMacOperation>& weak,
                          std::optional<platform::google::AuthorizationState> state,
                          std::optional<platform::oauth_error> error);

    std::mutex mutex_;
    bool ended_ = false;
    std::shared_ptr<platform::oauth_flow_session> flow_;
    std::function<void()> close_wait_;
};

// Needs: the new account's snapshot (else the previous step's result).
// Waits, away from the store's writer, until the keyring has kept the
// account's grant: as long as the keyring shows a prompt the user may answer,
// otherwise for at most `wait_limit`. Result: the snapshot, handed on. When
// the keyring did not keep it (missing, locked, not answering) a new account
// row goes again, with its folder, and the step fails with a
// "credential_store" error whose text names the address and the keyring's
// reason: an account whose grant lives only in memory would be dead at the
// next start. Runs once.
class VKOAddAccountKeepGrantOperation : public VKOBaseOperation {
  public:
    std::chrono::milliseconds wait_limit{std::chrono::seconds(25)};
    std::shared_ptr<VKOAccountShadow> account_shadow;

    void execute() override;

  private:
    // Ends the step with the keyring's answer; only the first answer counts.
    void answered(const std::string& failure);
    // Gives up after `wait_limit` unless a prompt is open, then waits again;
    // once a prompt has closed, the keyring has a whole `wait_limit` more to
    // give the answer the user chose.
    void wait_for_keyring();
    std::once_flag answer_;
    std::atomic<bool> prompt_seen_{false};
};

// The whole add: the sign-in, VKOFetchAccountInfoOperation,
// VKOAddAccountDataOperation, VKOAddAccountKeepGrantOperation and
// VKOAddAccountCompleteOperation, one after
// another; a failing step cancels the later ones. No result; its error is the
// first failing step's (none when the account was added). `xaccount_protocol`
// is the manager that selects the new account (the shared one when not set).
class VKOAddAccountOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> mail;
    std::shared_ptr<GmailAuthFlowProtocol> flow_delegate;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};

// Needs: the new account's snapshot (else the first dependency's result) and
// the welcome-screen maker. Runs ten steps in order: local facts, the welcome
// screen, its answer stored, the all-accounts entry's visibility, the label
// listing, the selection, push, newsletter, aliases, renumbering. The listing
// runs whatever happened before it and its failure fails the add, while the
// selection and the later steps still run. An account signed in again (see
// `stored`) keeps its answers: the welcome screen is for a new account only.
// No result; fails with data_error.missing_account or the first failing
// step's error. The account row stays in every case. Runs once.
class VKOAddAccountCompleteOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    // The step that stored the sign-in, when the add flow made it.
    std::shared_ptr<const VKOAddAccountDataOperation> stored;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};

// Shows the welcome screen on the main thread and waits for its answer,
// which becomes the result (a VKOAccountPushNewsletterChoose). Fails with
// data_error.missing_account without a snapshot and data_error.generic_error
// without a maker (nothing shown).
class VKOAddAccountInterfaceOperation : public VKOOperation<VKOAccountPushNewsletterChoose>,
                                        public VKOAddAccountResultViewControllerProtocol {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;

    void execute() override;
    void add_account_answered(const VKOAccountPushNewsletterChoose& choice) override;
};

// Stores the answer (`psc`, else the first dependency's result) on the
// account: pushState p_add or p_none, newsletterState waiting or none, and
// the same values into the snapshot for the later steps. Result: true. Fails
// with data_error.missing_add_account_choice or data_error.missing_account.
class VKOAddAccountPushSubChooseDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<VKOAccountPushNewsletterChoose> psc;

    bool data(platform::entity::transaction& tx) override;
};
