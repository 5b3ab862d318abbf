// Changes of the account list: remove, enable or disable, rename or change
// the picture, renumber, and the snapshots of the enabled Gmail accounts.
// Remove, enable and the account updates run on the manager's account_queue
// one at a time; the composites end with the all-accounts entry's
// visibility, the selection check and the renumbering.
//
// `xaccount_protocol` is the manager whose selection the check may change
// (the shared one when not set).
//
// `account` fields hold rows of any context (the interface passes live rows
// of the main context): the operations find them again by row in their own
// transaction, so a row removed meanwhile counts as missing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/account_manager.h"
#include "store/model/enums.h"
#include "store/shadow/account_shadow.h"

// Removes an account with its folders, threads, messages, aliases and
// signatures, then the follow-up steps. The push registration is told first
// (state p_remove). The account's folder on disk and its credential item go
// only once the deletion has committed; then its service pairs (and its
// aliases') are dropped, so no grant outlives the account. Tokens are not
// revoked at Google. Fails with data_error.missing_account (the follow-up
// steps still run) or the store's error.
class VKORemoveAccountOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccount> account;
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};

// Deletes the account row with everything that is its alone: its folders,
// threads, messages, aliases, signatures and actions (by the store's delete
// rules), the contacts its import brought, the message-id and address rows
// no other message uses, and, after the commit, its folder on disk, its
// credentials and its rendered pages. data_error::missing_account when the
// row is gone.
class VKORemoveAccountDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAccount> account;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Sets the state on the account and its aliases, then the follow-up steps.
// Fails with data_error.missing_account or data_error.missing_account_state
// (the follow-up steps still run).
class VKOEnableAccountOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccount> account;
    std::optional<account_state> account_statex;
    std::shared_ptr<VKOAccountManagerProtocol> xaccount_protocol;

    void execute() override;
};

class VKOEnableAccountDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAccount> account;
    std::optional<account_state> account_statex;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Writes a new name and a new picture (as PNG; the cached avatar is dropped).
// A picture that does not decode is left out silently; the name is still
// written. Fails with data_error.missing_account.
class VKOUpdateAccountDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAccountDetailUpdate> bag;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Numbers the accounts 0, 1, 2… in the given order (rows gone meanwhile drop
// out), or without a list every real account by its present order. The
// all-accounts entry (-1) and aliases are never renumbered.
class VKOReorderAccountDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::optional<std::vector<std::shared_ptr<VKOAccount>>> accounts;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Result: snapshots of the enabled Gmail accounts (no aliases, no
// all-accounts entry), by order.
class VKOGmailAccountsShadowDataOperation
    : public VKODataOperation<std::vector<std::shared_ptr<VKOAccountShadow>>> {
  public:
    std::vector<std::shared_ptr<VKOAccountShadow>> data(platform::entity::transaction& tx) override;
};

// Takes a fresh snapshot of the account with `push_state` set and runs the
// push registration step with it. Fails with data_error.missing_account or
// the step's error.
class VKOPushStepOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccount> account;
    push_condition push_state = push_condition::p_none;

    void execute() override;
};

// The transaction's object of a row taken elsewhere; none when it is gone.
std::shared_ptr<VKOAccount> account_in(platform::entity::transaction& tx,
                                       const std::shared_ptr<VKOAccount>& row);
