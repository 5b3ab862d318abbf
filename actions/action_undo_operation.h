// VKOActionUndoOperation: the rows that undo (or redo) a stored action.
//
// Needs: `action`, the source top-level row. Produces: a one-element list
// with the snapshot of the derived top-level row, or an empty list when the
// row is gone. Each run derives new rows. Fails with
// action_error::action_is_not_undoable or action_is_not_redoable when the
// row no longer allows it, or the derivation's error; nothing is stored then.
#pragma once

#include <functional>
#include <memory>

#include "Core/operations/data_operation.h"
#include "actions/action_utility.h"

class VKOActionUndoOperation : public VKODataOperation<VKOActionShadowList> {
  public:
    std::shared_ptr<VKOAction> action;
    bool undo = true;

    VKOActionShadowList data(platform::entity::transaction& tx) override;
};

// Puts back into play the actions a previous run left unfinished: rows left
// created, running or being retried (the `limit` oldest by last change, and
// only rows last changed before `before`, so the rows of this run are never
// touched) become failed, never to run again when they may not be retried;
// a command that will not run again shows its threads again. Produces the
// snapshots of their top-level rows that may still run, each counted as one
// more retry (copied to the rows under it) and marked `retryng`. Drafts
// left marked as being edited are unmarked, drafts the user deleted are
// purged once nothing pending needs them, and drafts never uploaded are
// handed to `resend_draft` once the reset has committed,
// unless a send of theirs is still to run.
class VKOResetPendingActionDataOperation : public VKODataOperation<VKOActionShadowList> {
  public:
    int limit = 100;
    platform::entity::date before = std::chrono::system_clock::now();
    std::function<void(VKOLocalMessageInfo)> resend_draft;

    VKOActionShadowList data(platform::entity::transaction& tx) override;
};
