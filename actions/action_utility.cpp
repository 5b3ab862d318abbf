#include "actions/action_utility.h"

#include <algorithm>

#include "Core/error/errors.h"
#include "actions/action_vocabulary.h"
#include "actions/superseded_actions.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/shadow/action_shadow.h"
#include "store/sort_thread_utility.h"

namespace {

void flatten(const VKOActionShadowList& actions, VKOActionShadowList& out) {
    for (const auto& shadow : actions) {
        if (!shadow || shadow->act_no_run != 0) continue;
        if (shadow->act_group == 0)
            out.push_back(shadow);
        else
            flatten(shadow->actions_sub_shadow, out);
    }
}

void copy_folders(VKOAction& to, const std::vector<std::shared_ptr<VKOFolder>>& add,
                  const std::vector<std::shared_ptr<VKOFolder>>& remove) {
    for (auto& f : add) to.add_action_folders_add(f);
    for (auto& f : remove) to.add_action_folders_remove(f);
}

void link_to_source(VKOAction& row, const std::shared_ptr<VKOAction>& source, bool undo) {
    // An undo given offline waits for the network like the command it undoes.
    row.set_action_is_retryable(source->action_is_retryable());
    if (undo) {
        row.set_original_undo_action(source);
        row.set_action_is_undo(1);
    } else {
        row.set_original_redo_action(source);
        row.set_action_is_redo(1);
    }
}

}  // namespace

VKOActionShadowList VKOActionUtility::sort_actions(const VKOActionShadowList& actions) {
    VKOActionShadowList out;
    flatten(actions, out);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a->act_create_date < b->act_create_date;
    });
    return out;
}

std::vector<std::shared_ptr<VKOAction>> VKOActionUtility::retryable_pending_actions(
    const VKOThread& thread) {
    return ::retryable_pending_actions(thread);
}

std::vector<std::shared_ptr<VKOAction>> VKOActionUtility::retryable_pending_actions(
    const VKOMessage& message) {
    return ::retryable_pending_actions(message);
}

bool VKOActionUtility::removes_from_folder(const VKOAction& action) {
    if (!action.action_folders_remove().empty()) return true;
    auto type = action.action_type();
    return type == action_type_raw_value(vko_action_type::delete_) ||
           type == action_type_raw_value(vko_action_type::trash);
}

bool VKOActionUtility::can_undo(const VKOAction& action) {
    auto type = action_type_from_raw(action.action_type().value_or(""));
    if (!type) return false;
    if (action.action_group() < 1) return has_undo_rule(*type);
    auto members = action.sub_actions();
    return std::any_of(members.begin(), members.end(),
                       [](const auto& member) { return can_undo(*member); });
}

std::shared_ptr<VKOAction> VKOActionUtility::make_undo_redo_action(
    const std::shared_ptr<VKOAction>& source, const std::shared_ptr<VKOAction>& parent, bool undo,
    platform::entity::transaction& tx) {
    auto type = action_type_from_raw(source->action_type().value_or(""));
    if (!type) throw VKOError(action_error::missing_action_type);

    if (source->action_group() >= 1) {
        auto members = source->sub_actions();
        if (members.empty()) throw VKOError(action_error::missing_sub_actions);
        // Only the members undo can reverse take part; a group of none of
        // them cannot be undone at all.
        if (undo) {
            std::erase_if(members, [](const auto& member) { return !can_undo(*member); });
            if (members.empty()) throw VKOError(action_error::missing_undo_action);
        }
        source->set_action_no_run(0);
        auto row = tx.insert<VKOAction>();
        row->set_action_type(std::string(action_type_raw_value(*type)));
        link_to_source(*row, source, undo);
        row->set_action_group(1);
        row->set_action_account(source->action_account());
        row->set_action_current_folder(source->action_current_folder());
        if (*type == vko_action_type::act_account_group) row->set_action_account_group(1);
        for (auto& member : members) {
            auto derived = make_undo_redo_action(member, row, undo, tx);
            // A single member is linked through its parent already.
            if (derived->parent_action() != row) row->add_sub_actions(derived);
        }
        return row;
    }

    auto row = tx.insert<VKOAction>();
    auto new_type = *type;
    if (!undo) {
        copy_folders(*row, source->action_folders_add(), source->action_folders_remove());
    } else {
        switch (*type) {
            case vko_action_type::archive:
            case vko_action_type::mark_as_read:
            case vko_action_type::mark_as_unstarred:
            case vko_action_type::mark_as_unspam:
                copy_folders(*row, source->action_folders_remove(), {});
                break;
            case vko_action_type::mark_as_unread:
            case vko_action_type::mark_as_starred:
            case vko_action_type::mark_as_spam:
                copy_folders(*row, {}, source->action_folders_add());
                break;
            case vko_action_type::modify_label:
            case vko_action_type::move_to_inbox:
                copy_folders(*row, source->action_folders_remove(), source->action_folders_add());
                break;
            case vko_action_type::trash: {
                new_type = vko_action_type::modify_label;
                if (auto from = source->action_current_folder()) row->add_action_folders_add(from);
                if (auto account = source->action_account())
                    if (auto trash =
                            VKOAccountFolderUtility::folder_of_type(*account, folder_type::trash))
                        row->add_action_folders_remove(trash);
                break;
            }
            default:
                throw VKOError(action_error::missing_undo_action);
        }
    }
    row->set_action_type(std::string(action_type_raw_value(new_type)));
    link_to_source(*row, source, undo);
    row->set_action_account(source->action_account());
    for (auto& thread : source->action_threads()) row->add_action_threads(thread);
    // A command given on messages (the reading pane's) is reversed on them:
    // a row without them would name nothing for Gmail.
    for (auto& message : source->action_messages()) row->add_action_messages(message);
    row->set_action_current_folder(source->action_current_folder());
    if (parent) {
        row->set_parent_action(parent);
        row->set_action_has_parent(1);
    }
    // An undo given while the command it reverses still waits for the
    // network is the user's last word on those threads.
    supersede_failed_actions(*row);
    for (auto& thread : row->action_threads()) VKOSortThreadUtility::apply_pending_actions(*thread);
    return row;
}

VKOLocalMessageInfo VKOActionUtility::local_upload_info(
    const std::shared_ptr<VKOLocalMessage>& draft) {
    VKOLocalMessageInfo info(draft);
    info.gmail_draft_id = draft->draft_gmailMessageId().value_or("");
    info.include_attachments = 1;
    info.delete_local = 1;
    info.send_archive = draft->sendAndArchive();
    info.end_editing = 0;
    return info;
}
