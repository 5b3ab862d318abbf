// The snapshot of a stored action with the snapshots of everything it
// touches. Built by action creation, retry and undo or redo; the action
// engine may load it afresh from its row (load_action).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "store/model/enums.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/attachment_shadow.h"
#include "store/shadow/folder_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"

class VKOAction;
class VKOBaseOperation;
namespace platform {
class rest_ticket;
}  // namespace platform

class VKOActionShadow {
  public:
    // The defaults below, then load_action(row) and its errors.
    explicit VKOActionShadow(const std::shared_ptr<VKOAction>& row);
    virtual ~VKOActionShadow() = default;

    std::string action_zguid;
    vko_action_type act_type = vko_action_type::none;
    std::shared_ptr<VKOAction> action;
    // The action operation running it; set by that operation when it starts.
    std::weak_ptr<VKOBaseOperation> related_operation;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::vector<std::shared_ptr<VKOThreadShadow>> thread_shadow;
    std::vector<std::shared_ptr<VKOMessageShadow>> messages_shadow;
    std::vector<std::shared_ptr<VKOFolderShadow>> folder_add_shadow;
    std::vector<std::shared_ptr<VKOFolderShadow>> folder_remove_shadow;
    std::vector<std::shared_ptr<VKOActionShadow>> actions_sub_shadow;
    std::int16_t act_group = 0;
    std::int16_t act_account_group = 0;
    std::int16_t act_is_undo = 0;
    std::int16_t action_is_undoable = 0;
    std::int16_t action_is_redo = 0;
    std::int16_t action_is_redoable = 0;
    std::int16_t act_retry = 0;
    std::int16_t act_no_run = 0;
    std::int16_t action_is_retryable = 0;
    std::optional<std::string> act_error;
    std::int16_t act_run_state = 0;
    // Follows the upload of a draft: the request's ticket, bytes sent, bytes
    // expected (the REST client's platform::rest_upload_progress).
    using upload_progress = std::function<void(const std::shared_ptr<platform::rest_ticket>&,
                                               std::uint64_t, std::uint64_t)>;
    // The sending strip sets and clears the block on the main thread while
    // the upload reports from its own; once cleared, no later report reaches
    // the old block.
    void set_upload_progress_block(upload_progress block);
    bool has_upload_progress_block() const;
    void report_upload_progress(const std::shared_ptr<platform::rest_ticket>& ticket,
                                std::uint64_t sent, std::uint64_t total) const;
    std::shared_ptr<VKOAttachmentShadow> attachment_shadow;
    std::optional<calendar_action> act_cal_action;
    std::optional<std::string> act_event_uid;
    std::optional<std::string> act_calendar_id;
    std::shared_ptr<VKOLocalMessageShadow> draft_shadow;
    std::chrono::system_clock::time_point act_create_date = std::chrono::system_clock::now();
    std::int16_t act_needs_update_before_running = 0;
    // The failure of the last run when no retry follows it; written by the
    // run's last step, read once the run has ended.
    std::optional<VKOError> given_up_error;

    // Sets the fields from the row. Throws action_error::missing_zguid,
    // action_error::missing_account or the error of a nested snapshot; the
    // fields set before a failure keep their new values.
    virtual void load_action(const std::shared_ptr<VKOAction>& row);

    std::string description() const;

  private:
    mutable std::mutex upload_progress_mutex_;
    upload_progress upload_progress_block_;
};
