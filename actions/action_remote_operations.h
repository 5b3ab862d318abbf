// The actions that change threads and messages on Gmail: label changes
// (archive, read, star, spam, inbox, labels, move), trash and delete. Each sends one batch, one
// query per thread (or per message), and changes the store only for the items
// Gmail has answered: an item that succeeded or no longer exists there (404)
// gets the local change, while any other failure leaves its items untouched
// and fails the action so that it is retried. Re-sending a label change or a
// trash is harmless and a second delete of an item answers 404, so a retry
// sends the whole action again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_engine.h"
#include "platform/google/rest_query.h"

class VKOAccount;
class VKOAccountShadow;
class VKOFolder;

// The account's folders for the label ids, in the order of the ids; an id
// without a stored folder is skipped, an id given twice yields its folder
// twice.
std::vector<std::shared_ptr<VKOFolder>> folders_for_label_ids(const std::vector<std::string>& ids,
                                                              const VKOAccount& account);

// What Gmail answered for each item of a batch sent one query per item.
struct VKOBatchItemOutcome {
    // The items to change locally: answered with success or 404.
    std::vector<std::string> applied;
    // The first other failure, in the order of the items.
    std::optional<platform::rest_error> first_failure;
};

// Pairs `ids` with the queries of `sent` (one query per id, in order). An
// item without an answer part counts as failed.
VKOBatchItemOutcome batch_item_outcome(const std::vector<std::string>& ids,
                                       const platform::rest_batch_query& sent,
                                       const platform::batch_result& answer);

// The base of the completion steps of the label, trash and delete actions:
// when the action has failed for good, the thread-list rows it hid are shown
// again.
class VKOActionRemovedGenericCompleteDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    std::shared_ptr<VKOActionResult> produce_action_result(
        const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
        platform::entity::transaction& tx) override;

    virtual void reset_thread_for_action_last_error(const std::shared_ptr<VKOActionShadow>& shadow,
                                                    const error_list& errors,
                                                    platform::entity::transaction& tx);
};

// The last step of a label change or a trash: once the store has changed,
// the counters of the touched folders of the account (`folder_id`, then the
// folder that was shown when the command was given) are refreshed on
// folder_info_queue(). Read and unread changes refresh nothing. Writes
// nothing; fails only with action_error::missing_account, which its creators
// keep from the action's outcome.
class VKOActionRefreshFolderLaunchDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::vector<std::string>> folder_id;
    bool refresh_only_info = false;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Sends the action's label change, then applies it to the answered items.
class VKOActionModifyInteractOperation : public VKOActionGenericOperation {
  public:
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

// Needs: the modify request as its first dependency.
class VKOActionModifyInteractCompleteDataOperation
    : public VKOActionRemovedGenericCompleteDataOperation {
  public:
    bool message_mode = false;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

// Sends the action's trash, then leaves the answered messages in the trash
// folder only.
class VKOActionTrashOperation : public VKOActionGenericOperation {
  public:
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

class VKOActionTrashCompleteDataOperation : public VKOActionRemovedGenericCompleteDataOperation {
  public:
    bool message_mode = false;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

// Sends the action's permanent delete, then deletes the answered messages
// from the store (a local draft is only marked deleted).
class VKOActionDeleteOperation : public VKOActionGenericOperation {
  public:
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

class VKOActionDeleteCompleteOperation : public VKOActionRemovedGenericCompleteDataOperation {
  public:
    bool message_mode = false;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

// Registers the operations above, the folder emptying and the calendar
// answer with the run engine; called once at start-up.
void register_remote_action_operations();
