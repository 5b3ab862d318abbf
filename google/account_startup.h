// The account steps of every start, also reused by the flows that add,
// remove and enable accounts: the all-accounts entry shown exactly when two
// or more enabled accounts exist, the sign-in offered when no enabled account
// exists, and one account made current.
//
// Every operation here but VKOCreateAccountManagerOperation is tolerant: its
// failure or cancel neither stops the next step nor fails its parent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Core/operations/data_operation.h"
#include "google/account_manager.h"
#include "google/account_services.h"
#include "store/shadow/account_shadow.h"

// The first account step of the start-up chain. Runs the all-accounts entry's
// creation, its visibility, the sign-in when no enabled account exists (the
// chain waits for it), the selection check and the signed-out check, one
// after another. Fails with
// the first error a step passes up (a failed or cancelled sign-in); the
// selection check runs anyway.
class VKOCreateAccountManagerOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;

    // What the start-up chain queues: the operation for the manager and the
    // welcome-screen maker, with the failure report as its complete block
    // (logs "VKOCreateAccountManagerOperation " and the error, and shows it
    // unless the user cancelled the sign-in).
    static std::shared_ptr<VKOCreateAccountManagerOperation> make(
        std::shared_ptr<VKOAccountManagerProtocol> manager,
        std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> controller);

    void execute() override;
};

// Shows the all-accounts entry (state enabled) when two or more enabled real
// accounts exist, else hides it. No entry: nothing.
class VKOAllAccountManagerVisiblityOperation : public VKODataOperation<std::monostate> {
  public:
    VKOAllAccountManagerVisiblityOperation();
    std::monostate data(platform::entity::transaction& tx) override;
};

// Runs the sign-in (an add-account operation) unless an enabled real account
// exists.
class VKOAccountCheckAddFirstOperation : public VKOBaseOperation {
  public:
    VKOAccountCheckAddFirstOperation();
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;  // not read
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_controller;

    void execute() override;
};

// Ends cancelled when an enabled real account exists, so that the sign-in
// after it cancels itself; a failed count leaves it uncancelled.
class VKOAccountCheckAddFirstDataOperation : public VKODataOperation<bool> {
  public:
    VKOAccountCheckAddFirstDataOperation();
    bool data(platform::entity::transaction& tx) override;
    void finish(std::any result, std::exception_ptr error) override;
};

// Finds the enabled Gmail accounts whose grant the keyring does not hold (it
// answered, with no item: the grant was lost or never kept) and hands each to
// VKOAccountServices::present_signed_out. A keyring that cannot be asked
// proves nothing and hands none. The keyring is asked on this operation's
// thread, never on the store's writer. An account whose sign-in Gmail refused
// in an earlier run is refused again from its row (VKOSignInRefusals), with
// no request. Never fails.
class VKOAccountCheckSignedOutOperation : public VKOBaseOperation {
  public:
    VKOAccountCheckSignedOutOperation();
    void execute() override;
};

// Chooses the account to make current and selects it on the main thread.
class VKOAccountCheckSelectionOperation : public VKOBaseOperation {
  public:
    VKOAccountCheckSelectionOperation();
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};

// Result: the snapshot of the enabled account whose address equals the one
// remembered under `last_email_key` (compared trimmed and in lower case),
// else of the all-accounts entry when shown, else of the first enabled
// account by order, else none. Fails with operation_error.invalid_input
// without a key.
class VKOAccountCheckSelectionDataOperation
    : public VKODataOperation<std::shared_ptr<VKOAccountShadow>> {
  public:
    VKOAccountCheckSelectionDataOperation();
    std::optional<std::string> last_email_key;

    std::shared_ptr<VKOAccountShadow> data(platform::entity::transaction& tx) override;
};

// Selects the snapshot's account, when its row still exists, through the
// manager on the main thread, and finishes there. Without a snapshot or a
// manager it finishes at once.
class VKOSelectAccountOperation : public VKOBaseOperation {
  public:
    VKOSelectAccountOperation();
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};
