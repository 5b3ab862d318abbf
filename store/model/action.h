// A stored user action with its targets, run state and undo and redo links.
#pragma once

#include "store/model/base.h"

class VKOAccount;
class VKOAttachment;
class VKOFolder;
class VKOLocalMessage;
class VKOMessage;
class VKOThread;

class VKOAction : public VKOBase {
    VKO_ENTITY(VKOAction)
    VKO_STRING(action_type)
    VKO_DATE(date)
    VKO_INT(std::int16_t, action_group)
    VKO_INT(std::int16_t, action_account_group)
    VKO_INT(std::int16_t, action_has_parent)
    VKO_INT(std::int16_t, action_run_state)
    VKO_INT(std::int16_t, action_retry)
    VKO_INT(std::int16_t, action_is_retryable)
    VKO_INT(std::int16_t, action_no_run)
    VKO_STRING(action_error)
    VKO_INT(std::int16_t, action_is_undoable)
    VKO_INT(std::int16_t, action_is_redoable)
    VKO_INT(std::int16_t, action_is_undo)
    VKO_INT(std::int16_t, action_is_redo)
    VKO_INT(std::int16_t, action_temp_remove_folder)
    VKO_INT(std::int16_t, action_needs_update_before_running)
    VKO_INT(std::int16_t, draft_include_attachments)
    VKO_INT(std::int16_t, draft_delete_local)
    VKO_INT(std::int16_t, draft_send_archive)
    VKO_INT(std::int16_t, attachment_calendar_action)
    VKO_STRING(attachment_calendar_event_uid)
    VKO_STRING(attachment_calendar_id)
    VKO_TO_ONE(VKOAccount, action_account)
    VKO_TO_MANY(VKOThread, action_threads)
    VKO_TO_MANY(VKOMessage, action_messages)
    // Targets the action is done with: applied by a run that failed for
    // others, or given up to a newer command. A retry sends only the rest.
    VKO_TO_MANY(VKOThread, action_settled_threads)
    VKO_TO_MANY(VKOMessage, action_settled_messages)
    VKO_TO_ONE(VKOFolder, action_current_folder)
    VKO_TO_MANY(VKOFolder, action_folders_add)
    VKO_TO_MANY(VKOFolder, action_folders_remove)
    VKO_TO_ONE(VKOAttachment, action_attachment)
    VKO_TO_ONE(VKOLocalMessage, draft)
    VKO_TO_ONE(VKOAction, parent_action)
    VKO_TO_MANY(VKOAction, sub_actions)
    VKO_TO_ONE(VKOAction, undo_action)
    VKO_TO_ONE(VKOAction, original_undo_action)
    VKO_TO_ONE(VKOAction, redo_action)
    VKO_TO_ONE(VKOAction, original_redo_action)

  protected:
    // The base rule, then `date` = now.
    void awake_from_insert() override;
};
