// Emptying a folder: every message of the folder's Gmail label loses the
// label (or, with `delete_`, is deleted for good), 200 at a time. Each pass
// lists the first page of the label, changes the listed messages on Gmail
// in one bulk request, makes the same change in the store once Gmail has
// answered, and refreshes the folder's counters; passes go on until the
// label lists nothing. A folder of the all-accounts entry is emptied account
// by account.
//
// A folder without a real label (no label id, or the all-mail folder) is
// refused before anything is sent: listing it would carry no label filter
// and so name the whole mailbox. A folder left partly emptied does not stop
// the next one, but the emptying ends with the first error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "actions/action_engine.h"
#include "platform/operation/operation_queue.h"

class VKOAccountShadow;
class VKOFolder;
class VKOFolderShadow;

// False for a folder whose messages cannot be named by a label filter.
bool can_empty_folder(const VKOFolderShadow& folder);

// Needs: `folder`. Produces the results of the folders' steps. Fails with
// data_error::missing_folder, action_error::missing_folderid for a folder
// that cannot be emptied, or the first Gmail or store error; running it
// again goes on from what is left.
class VKOCleanLabelFromMessagesOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOFolder> folder;
    bool delete_ = false;
    // Progress: the Gmail thread totals of the folders' labels, and the
    // messages handled so far.
    std::atomic<std::uint64_t> folder_thread_count{0};
    std::atomic<std::uint64_t> folder_thread_patrial_count{0};

    void execute() override;
};

// Needs: the folder snapshots as its first dependency's result
// (data_error::missing_folders otherwise). Per folder: reads the label,
// then empties it.
class VKOCleanLabelFromMessagesMutlipleConnOperation : public VKOBaseOperation {
  public:
    bool delete_ = false;
    std::weak_ptr<VKOCleanLabelFromMessagesOperation> clean_label_delegatex;

    void execute() override;
};

// Runs the passes of one folder one after another until one handles no
// message; ends with the error of a failed pass.
class VKOCleanLabelFromMessagesSingleConnOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::weak_ptr<VKOCleanLabelFromMessagesOperation> clean_label_delegatex;
    bool delete_ = false;
    platform::operation_queue recurring_queue{"clean_label_recurring", 1};

    void execute() override;

  private:
    void start_pass();
};

// One pass: produces the number of messages handled.
class VKOCleanLabelFromMessagesSingleRecurringConnOperation : public VKOOperation<std::uint64_t> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::uint64_t bunch = 200;
    bool delete_ = false;

    void execute() override;
};

// Needs: the messages list response as its first dependency's result.
class VKOCleanLabelFromMessagesSingleModifyThreadOperation : public VKOOperation<std::uint64_t> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    bool delete_ = false;

    void execute() override;
};

// The store side of a pass: the listed messages that are stored lose the
// folders of `folder_remove_id` (or are deleted). Produces the number of ids
// given.
class VKOCleanLabelFromMessagesSingleRecurringCollectOperation
    : public VKODataOperation<std::uint64_t> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::vector<std::string>> message_id;
    std::optional<std::vector<std::string>> folder_remove_id;
    bool delete_ = false;

    std::uint64_t data(platform::entity::transaction& tx) override;
};

// The stored actions that empty the folder the row removes from: the label
// taken off (`archive_all`) or the messages deleted (`clean_all`). The
// outcome is recorded on the row like any other action's.
class VKOCleanLabelFromMessagesActionOperation : public VKOActionGenericOperation {
  public:
    bool delete_ = false;

    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

// Runs one emptying request on a queue of its own and reports its end.
class VKOSpecialOperation : public std::enable_shared_from_this<VKOSpecialOperation> {
  public:
    using completion = std::function<void(std::optional<VKOError>)>;

    // When set, the completion is not called.
    std::atomic<bool> stopped{false};
    platform::operation_queue execute_queue{"clean_label", 1};
    std::shared_ptr<VKOCleanLabelFromMessagesOperation> op =
        std::make_shared<VKOCleanLabelFromMessagesOperation>();

    // Without a folder the completion gets data_error::missing_folder at
    // once and nothing is queued. The runner lives until the end.
    void clean(const std::shared_ptr<VKOFolder>& folder, bool delete_messages, completion done);
};

// The "Empty" button of the thread list: deletes every message of the folder
// for good, then has the folder refreshed while the app cycle runs (through
// `folder_refresher`, which the app cycle sets). `done`, when given, hears
// the emptying's error, so that a refused folder can be told apart.
class VKOFolderCleaner {
  public:
    using refresher = std::function<void(const std::shared_ptr<VKOFolder>&)>;

    std::shared_ptr<VKOFolder> clean_folderx;

    static void set_folder_refresher(refresher refresh);
    void clean(const std::shared_ptr<VKOFolder>& folder, VKOSpecialOperation::completion done = {});
};
