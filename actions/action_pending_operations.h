// The store operations on actions Gmail has not received yet: the look-up of
// the failed actions to run again, and the two deletions of the
// pending-actions window.
#pragma once

#include <memory>
#include <variant>

#include "Core/operations/data_operation.h"
#include "actions/action_utility.h"

class VKOAction;

// Whether the action's account has its sign-in refused by Gmail (in this run
// or, as its row keeps, an earlier one): every try would be refused the same
// way, so the action waits, uncounted, until the user signs in again.
bool waits_for_sign_in(const VKOAction& row);

// Picks the failed top-level actions that may still run (may_still_run),
// most recently changed first, at most `limit`, once each has given up the
// targets of commands given after it (yield_to_newer_actions). Each picked row counts one
// more retry, copied to the rows under it, and is marked `retryng`.
// Produces their snapshots, possibly none. Running it twice picks again.
class VKOGetActionToRetryDataOperation : public VKODataOperation<VKOActionShadowList> {
  public:
    int limit = 200;

    VKOActionShadowList data(platform::entity::transaction& tx) override;
};

// Deletes every action row, running or not.
class VKOCleanAllActionsDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::monostate data(platform::entity::transaction& tx) override;
};

// Deletes `action` with its sub-actions. Fails with action_error::missing_action
// when none is given or the row is gone.
class VKODeleteActionsDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAction> action;

    std::monostate data(platform::entity::transaction& tx) override;
};
