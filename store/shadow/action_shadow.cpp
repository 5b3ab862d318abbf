#include "store/shadow/action_shadow.h"

#include "Core/error/errors.h"
#include "store/model/model.h"
#include "store/pending_actions.h"

namespace {

template <class Shadow, class Row>
std::vector<std::shared_ptr<Shadow>> shadows_of(const std::vector<std::shared_ptr<Row>>& rows) {
    std::vector<std::shared_ptr<Shadow>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(std::make_shared<Shadow>(row));
    return out;
}

}  // namespace

VKOActionShadow::VKOActionShadow(const std::shared_ptr<VKOAction>& row) : action(row) {
    load_action(row);
}

void VKOActionShadow::load_action(const std::shared_ptr<VKOAction>& row) {
    auto zguid = row->zguid();
    if (!zguid) throw VKOError(action_error::missing_zguid);
    action_zguid = *zguid;
    act_type = stored_action_type(row->action_type());
    act_group = static_cast<std::int16_t>(row->action_group());
    act_account_group = static_cast<std::int16_t>(row->action_account_group());
    act_error = row->action_error();
    act_run_state = static_cast<std::int16_t>(row->action_run_state());
    act_retry = static_cast<std::int16_t>(row->action_retry());
    action_is_retryable = static_cast<std::int16_t>(row->action_is_retryable());
    act_no_run = static_cast<std::int16_t>(row->action_no_run());
    act_is_undo = static_cast<std::int16_t>(row->action_is_undo());
    action_is_undoable = static_cast<std::int16_t>(row->action_is_undoable());
    action_is_redo = static_cast<std::int16_t>(row->action_is_redo());
    action_is_redoable = static_cast<std::int16_t>(row->action_is_redoable());
    act_create_date = row->createDate().value_or(std::chrono::system_clock::now());
    act_needs_update_before_running =
        static_cast<std::int16_t>(row->action_needs_update_before_running());
    action = row;

    if (auto draft = row->draft()) {
        draft_shadow = std::make_shared<VKOLocalMessageShadow>(draft);
        draft_shadow->include_attachments =
            static_cast<std::int16_t>(row->draft_include_attachments());
        draft_shadow->delete_local = static_cast<std::int16_t>(row->draft_delete_local());
    }

    auto sub_actions = row->sub_actions();
    if (!sub_actions.empty()) actions_sub_shadow = shadows_of<VKOActionShadow>(sub_actions);

    // A row grouping the per-account rows of a request has no account and no
    // targets of its own.
    if (row->action_account_group() == 1) return;

    auto owner = row->action_account();
    if (!owner) throw VKOError(action_error::missing_account);
    account_shadow = std::make_shared<VKOAccountShadow>(owner);

    // A retry sends only the targets an earlier run did not get applied.
    auto threads = row->action_threads();
    std::erase_if(threads, [&](const auto& t) { return has_settled(*row, *t); });
    auto messages = row->action_messages();
    std::erase_if(messages, [&](const auto& m) { return has_settled(*row, *m); });
    thread_shadow = shadows_of<VKOThreadShadow>(threads);
    messages_shadow = shadows_of<VKOMessageShadow>(messages);
    folder_add_shadow = shadows_of<VKOFolderShadow>(row->action_folders_add());
    folder_remove_shadow = shadows_of<VKOFolderShadow>(row->action_folders_remove());

    if (auto attachment = row->action_attachment()) {
        attachment_shadow = std::make_shared<VKOAttachmentShadow>(attachment);
    }
    act_cal_action = stored_calendar_action(row->attachment_calendar_action());
    act_event_uid = row->attachment_calendar_event_uid();
    act_calendar_id = row->attachment_calendar_id();
}

std::string VKOActionShadow::description() const {
    std::string text = "VKOActionShadow zguid=" + action_zguid;
    if (account_shadow) text += " account=" + account_shadow->zguid;
    text += " threads=" + std::to_string(thread_shadow.size()) +
            " messages=" + std::to_string(messages_shadow.size()) +
            " sub_actions=" + std::to_string(actions_sub_shadow.size());
    return text;
}

void VKOActionShadow::set_upload_progress_block(upload_progress block) {
    std::lock_guard lock(upload_progress_mutex_);
    upload_progress_block_ = std::move(block);
}

bool VKOActionShadow::has_upload_progress_block() const {
    std::lock_guard lock(upload_progress_mutex_);
    return static_cast<bool>(upload_progress_block_);
}

void VKOActionShadow::report_upload_progress(const std::shared_ptr<platform::rest_ticket>& ticket,
                                             std::uint64_t sent, std::uint64_t total) const {
    upload_progress block;
    {
        std::lock_guard lock(upload_progress_mutex_);
        block = upload_progress_block_;
    }
    // Called unlocked so that the block may clear itself.
    if (block) block(ticket, sent, total);
}
