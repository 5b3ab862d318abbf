#include "actions/action_create_data_operation.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "Core/logging/log.h"
#include "actions/action_vocabulary.h"
#include "actions/superseded_actions.h"
#include "content/attachment_utility.h"
#include "platform/entity/predicate.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "store/sort_thread_utility.h"
#include "store/thread_utility.h"

using platform::entity::object;
using platform::entity::transaction;
using ObjectList = std::vector<std::shared_ptr<object>>;
using FolderList = std::vector<std::shared_ptr<VKOFolder>>;

namespace {

template <class T>
std::vector<std::shared_ptr<T>> fetch_all(
    transaction& tx, const std::optional<std::vector<std::shared_ptr<T>>>& in) {
    std::vector<std::shared_ptr<T>> out;
    if (!in) return out;
    for (auto& o : *in)
        if (auto mine = VKOActionUtility::in_transaction(tx, o)) out.push_back(mine);
    return out;
}

// The side of the folder types that a type fixes, replacing the request's.
struct fixed_types {
    std::optional<std::vector<folder_type>> add;
    std::optional<std::vector<folder_type>> remove;
};

fixed_types fixed_folder_types(vko_action_type type) {
    switch (type) {
        case vko_action_type::archive:
            return {std::nullopt, std::vector{folder_type::inbox}};
        case vko_action_type::mark_as_read:
            return {std::nullopt, std::vector{folder_type::unread}};
        case vko_action_type::mark_as_unread:
            return {std::vector{folder_type::unread}, std::nullopt};
        case vko_action_type::mark_as_starred:
            return {std::vector{folder_type::starred}, std::nullopt};
        case vko_action_type::mark_as_unstarred:
            return {std::nullopt, std::vector{folder_type::starred}};
        case vko_action_type::mark_as_spam:
            return {std::vector{folder_type::spam}, std::nullopt};
        case vko_action_type::mark_as_unspam:
            return {std::nullopt, std::vector{folder_type::spam}};
        case vko_action_type::move_to_inbox:
            return {std::vector{folder_type::inbox}, std::nullopt};
        default:
            return {};
    }
}

bool is_unified(const VKOAccount& account) {
    return account.accountType() == raw_value(account_type::all);
}

folder_type type_of(const VKOFolder& folder) {
    return stored_folder_type(folder.folderType());
}

FolderList folders_for_account(const FolderList& folders, const VKOAccount& account) {
    FolderList out;
    for (auto& f : folders) {
        auto owner = f->account();
        if (!owner) continue;
        if (is_unified(*owner)) {
            if (auto mine = VKOAccountFolderUtility::folder_of_type(account, type_of(*f)))
                out.push_back(mine);
        } else {
            out.push_back(f);
        }
    }
    return out;
}

FolderList folders_of_types(const std::vector<folder_type>& types, const VKOAccount& account) {
    FolderList out;
    for (auto t : types)
        if (auto f = VKOAccountFolderUtility::folder_of_type(account, t)) out.push_back(f);
    return out;
}

std::shared_ptr<VKOAccount> account_of(const std::shared_ptr<object>& o) {
    if (auto thread = std::dynamic_pointer_cast<VKOThread>(o)) return thread->account();
    if (auto message = std::dynamic_pointer_cast<VKOMessage>(o)) return message->account();
    return nullptr;
}

bool is_unread(const std::shared_ptr<object>& o) {
    if (auto thread = std::dynamic_pointer_cast<VKOThread>(o))
        return VKOThreadUtility::has_folder_type(*thread, folder_type::unread);
    if (auto message = std::dynamic_pointer_cast<VKOMessage>(o)) return message->unread() == 1;
    return false;
}

std::string describe(const std::shared_ptr<object>& o) {
    return o->entity().name() + "(" + std::to_string(o->row_id()) + ")";
}

// The local drafts without a Gmail draft among the targets.
VKOMessageList local_drafts(const ObjectList& targets) {
    VKOMessageList messages;
    for (auto& o : targets) {
        if (auto thread = std::dynamic_pointer_cast<VKOThread>(o)) {
            auto visible = VKOThreadUtility::visible_messages(*thread);
            messages.insert(messages.end(), visible.begin(), visible.end());
        } else if (auto message = std::dynamic_pointer_cast<VKOMessage>(o)) {
            messages.push_back(message);
        }
    }
    return VKOMessageUtility::drafts_without_gmail_draft(messages);
}

std::shared_ptr<VKOAction> create_row(vko_action_type type, const VKOAccountFolderAction& share,
                                      const FolderList& add, const FolderList& remove,
                                      const ObjectList& targets, transaction& tx) {
    auto row = tx.insert<VKOAction>();
    row->set_action_type(std::string(action_type_raw_value(type)));
    row->set_action_account(share.account);
    row->set_action_current_folder(share.current_folder);
    // Undo is offered only where it can reverse the row.
    row->set_action_is_undoable(has_undo_rule(type) ? 1 : 0);
    row->set_action_is_redoable(1);
    row->set_action_is_retryable(1);

    std::vector<std::shared_ptr<VKOThread>> threads;
    bool any_message = false;
    for (auto& o : targets) {
        if (auto thread = std::dynamic_pointer_cast<VKOThread>(o)) {
            threads.push_back(thread);
            row->add_action_threads(thread);
        } else if (auto message = std::dynamic_pointer_cast<VKOMessage>(o)) {
            any_message = true;
            row->add_action_messages(message);
        }
    }
    if (threads.empty() && !any_message) log_error("create_action missing threads_messages");

    for (auto& f : add) row->add_action_folders_add(f);
    FolderList removal = remove;
    if (type == vko_action_type::move_to_inbox && share.current_folder &&
        type_of(*share.current_folder) != folder_type::all_mail)
        removal = {share.current_folder};
    // Moving mail to where it is leaves it there: a folder the row puts the
    // targets in is not also taken from them.
    std::erase_if(removal, [&](const auto& f) { return std::ranges::find(add, f) != add.end(); });
    for (auto& f : removal) row->add_action_folders_remove(f);
    row->set_action_temp_remove_folder(VKOActionUtility::removes_from_folder(*row) ? 1 : 0);
    supersede_failed_actions(*row);

    for (auto& thread : threads) {
        VKOSortThreadUtility::apply_pending_actions(*thread);
        switch (type) {
            case vko_action_type::mark_as_read:
            case vko_action_type::mark_as_unread:
            case vko_action_type::mark_as_starred:
            case vko_action_type::mark_as_unstarred:
                VKOSortThreadUtility::apply_local_flag_action(*thread, type, tx);
                break;
            default:
                break;
        }
    }
    return row;
}

std::vector<std::shared_ptr<VKOAction>> create_local_upload_rows(
    const VKOMessageList& drafts, const std::shared_ptr<VKOFolder>& current_folder,
    transaction& tx) {
    std::vector<std::shared_ptr<VKOAction>> rows;
    for (auto& message : drafts) {
        try {
            auto info = VKOActionUtility::local_upload_info(
                std::static_pointer_cast<VKOLocalMessage>(message));
            rows.push_back(VKODraftRecipientUtility::create_send_draft_action(
                info, vko_action_type::update_draft, current_folder, tx));
        } catch (const std::exception& e) {
            log_error(std::string("uploading only local message in a standard operation ") +
                      e.what());
        }
    }
    return rows;
}

// Links the rows under a new group row of the account.
std::shared_ptr<VKOAction> group_rows(const std::vector<std::shared_ptr<VKOAction>>& rows,
                                      const std::shared_ptr<VKOAccount>& account, bool undo_flags,
                                      transaction& tx) {
    auto group = tx.insert<VKOAction>();
    group->set_action_type(std::string(action_type_raw_value(vko_action_type::act_group)));
    group->set_action_account(account);
    group->set_action_group(1);
    group->set_action_is_retryable(1);
    for (auto& row : rows) {
        row->set_parent_action(group);
        row->set_action_has_parent(1);
    }
    if (undo_flags) {
        group->set_action_is_undoable(VKOActionUtility::can_undo(*group) ? 1 : 0);
        group->set_action_is_redoable(1);
    }
    return group;
}

std::shared_ptr<VKOAction> create_account_action(const VKOAccountFolderAction& share,
                                                 vko_action_type type, transaction& tx) {
    auto rows = VKOActionCreateDataOperation::create_rows(share, type, false, tx);
    if (rows.empty()) throw VKOError(action_error::missing_action);
    if (rows.size() == 1) return rows.front();
    return group_rows(rows, share.account, true, tx);
}

struct folder_lists {
    FolderList add, remove;
    std::vector<folder_type> add_types, remove_types;
};

folder_lists action_folders(const VKORunActionInfo& info, transaction& tx) {
    folder_lists lists;
    lists.add = fetch_all(tx, info.folders_add);
    lists.remove = fetch_all(tx, info.folders_remove);
    lists.add_types = info.folders_add_type.value_or(std::vector<folder_type>{});
    lists.remove_types = info.folders_remove_type.value_or(std::vector<folder_type>{});
    auto fixed = fixed_folder_types(info.action_type);
    if (fixed.add) lists.add_types = *fixed.add;
    if (fixed.remove) lists.remove_types = *fixed.remove;
    return lists;
}

std::optional<VKOAccountFolderAction> make_account_folder_action(
    const ObjectList& group, const std::shared_ptr<VKOFolder>& current_folder,
    const folder_lists& lists) {
    if (group.empty()) return std::nullopt;
    bool threads = static_cast<bool>(std::dynamic_pointer_cast<VKOThread>(group.front()));
    for (auto& o : group) {
        if (static_cast<bool>(std::dynamic_pointer_cast<VKOThread>(o)) != threads) {
            log_error("thread_message not account");
            return std::nullopt;
        }
    }
    auto account = account_of(group.front());
    if (!account) return std::nullopt;
    auto folder_account = current_folder->account();
    if (!folder_account) return std::nullopt;
    auto folder = current_folder;
    if (is_unified(*folder_account)) {
        folder = VKOAccountFolderUtility::folder_of_type(*account, type_of(*current_folder));
        if (!folder) return std::nullopt;
    }
    auto add = !lists.add.empty() ? folders_for_account(lists.add, *account)
                                  : folders_of_types(lists.add_types, *account);
    auto remove = !lists.remove.empty() ? folders_for_account(lists.remove, *account)
                                        : folders_of_types(lists.remove_types, *account);
    return VKOAccountFolderAction(account, folder, std::move(add), std::move(remove), group);
}

VKOActionShadowList one_shadow(const std::shared_ptr<VKOAction>& row) {
    return {std::make_shared<VKOActionShadow>(row)};
}

VKOActionShadowList create_thread_message_actions(const VKORunActionInfo& info, transaction& tx) {
    ObjectList targets;
    if (info.threads) {
        for (auto& t : fetch_all(tx, info.threads)) targets.push_back(t);
    } else if (info.messages) {
        for (auto& m : fetch_all(tx, info.messages)) targets.push_back(m);
    } else {
        throw VKOError(action_error::missing_threads_messages);
    }
    if (targets.empty()) throw VKOError(action_error::missing_threads_messages);

    auto current_folder = VKOActionUtility::in_transaction(tx, info.current_folder);
    if (!current_folder) throw VKOError(action_error::missing_current_folder);
    auto lists = action_folders(info, tx);

    // In the drafts folder a command applies to the drafts of the threads only.
    if (type_of(*current_folder) == folder_type::draft) {
        ObjectList drafts;
        auto keep = [&](const std::shared_ptr<VKOMessage>& m) {
            if (VKOThreadUtility::has_folder_type(*m, folder_type::draft)) drafts.push_back(m);
        };
        for (auto& o : targets) {
            if (auto thread = std::dynamic_pointer_cast<VKOThread>(o)) {
                for (auto& m : VKOThreadUtility::visible_messages(*thread)) keep(m);
            } else if (auto message = std::dynamic_pointer_cast<VKOMessage>(o)) {
                keep(message);
            }
        }
        targets = std::move(drafts);
    }

    std::map<std::string, ObjectList> by_account;
    for (auto& o : targets) {
        bool known =
            std::dynamic_pointer_cast<VKOThread>(o) || std::dynamic_pointer_cast<VKOMessage>(o);
        if (!known) {
            log_error("thread_message not thread not message " + describe(o));
            continue;
        }
        auto account = account_of(o);
        auto mail = account ? account->mail() : std::nullopt;
        if (!mail) {
            log_error("thread_message not account_mail " + describe(o));
            continue;
        }
        by_account[*mail].push_back(o);
    }

    std::vector<VKOAccountFolderAction> shares;
    for (auto& [mail, group] : by_account)
        if (auto share = make_account_folder_action(group, current_folder, lists))
            shares.push_back(std::move(*share));

    if (shares.empty()) {
        log_warn("no account_actions for action");
        throw VKOError(action_error::missing_account);
    }
    if (shares.size() == 1)
        return one_shadow(create_account_action(shares.front(), info.action_type, tx));

    std::vector<std::shared_ptr<VKOAction>> account_rows;
    for (auto& share : shares)
        account_rows.push_back(create_account_action(share, info.action_type, tx));
    auto parent = tx.insert<VKOAction>();
    parent->set_action_type(std::string(action_type_raw_value(vko_action_type::act_account_group)));
    parent->set_action_group(1);
    parent->set_action_account_group(1);
    parent->set_action_is_retryable(1);
    for (auto& row : account_rows) {
        row->set_parent_action(parent);
        row->set_action_has_parent(1);
    }
    // The request is undone as a whole, so the group carries the flags.
    parent->set_action_is_undoable(VKOActionUtility::can_undo(*parent) ? 1 : 0);
    parent->set_action_is_redoable(1);
    return one_shadow(parent);
}

VKOActionShadowList create_folder_emptying_row(const VKORunActionInfo& info, transaction& tx) {
    auto row = tx.insert<VKOAction>();
    row->set_action_type(std::string(action_type_raw_value(info.action_type)));
    if (auto folder = VKOActionUtility::in_transaction(tx, info.current_folder)) {
        row->add_action_folders_remove(folder);
        row->set_action_account(folder->account());
    }
    return one_shadow(row);
}

VKOActionShadowList create_calendar_row(const VKORunActionInfo& info, transaction& tx) {
    std::shared_ptr<VKOAttachment> attachment;
    if (info.attachments && !info.attachments->empty())
        attachment = VKOActionUtility::in_transaction(tx, info.attachments->front());
    if (!attachment) throw VKOError(data_error::missing_attachment);
    auto row = tx.insert<VKOAction>();
    row->set_action_type(std::string(action_type_raw_value(info.action_type)));
    if (auto message = attachment->message()) row->set_action_account(message->account());
    row->set_action_attachment(attachment);
    row->set_attachment_calendar_action(raw_value(info.calendar_action));
    // The event is found in the calendar by the UID of the invitation's file.
    if (info.calendar_action != calendar_action::none)
        if (auto event = VKOAttachmentUtility::calendar_event(*attachment))
            if (const char* uid = icalcomponent_get_uid(event.get()); uid && *uid)
                row->set_attachment_calendar_event_uid(std::string(uid));
    return one_shadow(row);
}

}  // namespace

std::vector<std::shared_ptr<VKOAction>> VKOActionCreateDataOperation::create_rows(
    const VKOAccountFolderAction& share, vko_action_type type, bool skip_local_upload,
    transaction& tx) {
    std::vector<std::shared_ptr<VKOAction>> rows;
    std::shared_ptr<VKOFolder> unread;
    if (type == vko_action_type::archive || type == vko_action_type::trash)
        unread = VKOAccountFolderUtility::folder_of_type(*share.account, folder_type::unread);

    const auto& all = share.threads_messages;
    for (std::size_t first = 0; first < all.size(); first += chunk_size) {
        ObjectList chunk(
            all.begin() + static_cast<std::ptrdiff_t>(first),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), first + chunk_size)));
        bool needs_update = false;
        if (!skip_local_upload) {
            auto uploads = create_local_upload_rows(local_drafts(chunk), share.current_folder, tx);
            needs_update = !uploads.empty();
            rows.insert(rows.end(), uploads.begin(), uploads.end());
        }
        if (unread && std::any_of(chunk.begin(), chunk.end(), is_unread)) {
            auto read = create_row(vko_action_type::mark_as_read, share, {}, {unread}, chunk, tx);
            if (needs_update) {
                read->set_action_needs_update_before_running(1);
                needs_update = false;
            }
            rows.push_back(read);
        }
        auto row = create_row(type, share, share.folder_add, share.folder_remove, chunk, tx);
        if (needs_update) row->set_action_needs_update_before_running(1);
        rows.push_back(row);
    }
    return rows;
}

VKOActionShadowList VKOActionCreateDataOperation::data(transaction& tx) {
    if (!info) throw VKOError(action_error::missing_run_action_info);
    switch (info->action_type) {
        case vko_action_type::archive_all:
        case vko_action_type::clean_all:
            return create_folder_emptying_row(*info, tx);
        case vko_action_type::modify_calendar:
            return create_calendar_row(*info, tx);
        default:
            break;
    }
    if (is_draft_type(info->action_type)) {
        if (!info->draft_info) throw VKOError(draft_error::missing_draft);
        return one_shadow(VKODraftRecipientUtility::create_send_draft_action(
            *info->draft_info, info->action_type, info->current_folder, tx));
    }
    return create_thread_message_actions(*info, tx);
}

// Defined here, beside the other action rows, for the composer's recipient
// utility (composer/drafts): the archive share needs create_rows.
std::shared_ptr<VKOAction> VKODraftRecipientUtility::create_send_draft_action(
    const VKOLocalMessageInfo& info, vko_action_type type,
    const std::shared_ptr<VKOFolder>& current_folder, transaction& tx) {
    using platform::entity::key;
    auto draft = tx.fetch_one<VKOLocalMessage>(key("zguid") == info.draft_guid);
    if (!draft) throw VKOError(draft_error::missing_draft);
    auto account = draft->account();
    auto row = tx.insert<VKOAction>();
    row->set_action_type(std::string(action_type_raw_value(type)));
    row->set_action_account(account);
    row->set_draft(draft);
    row->set_draft_include_attachments(info.include_attachments);
    row->set_draft_delete_local(info.delete_local);
    row->set_draft_send_archive(info.send_archive);
    if (type == vko_action_type::update_draft || type == vko_action_type::delete_draft ||
        type == vko_action_type::send_draft)
        row->set_action_is_retryable(1);
    // The user's Discard (or the draft a change of sender replaced) is kept on
    // the draft itself, apart from the marks a sync sets, so that an upload
    // still queued for it can tell.
    if (type == vko_action_type::delete_draft && info.delete_local >= 1)
        draft->set_composerStatus(raw_value(composer_status::canceled));

    auto folder = VKOActionUtility::in_transaction(tx, current_folder);
    auto thread = draft->thread();
    if (type != vko_action_type::send_draft || info.send_archive < 1 || !account || !thread ||
        VKOThreadUtility::visible_messages(*thread).size() < 2 || !folder || !folder->account())
        return row;
    // Shown from the all-accounts entry: archive from the draft account's
    // folder of the same kind.
    if (folder->account()->accountType() == raw_value(account_type::all)) {
        folder = VKOAccountFolderUtility::folder_of_type(*account,
                                                         stored_folder_type(folder->folderType()));
        if (!folder) return row;
    }
    auto inbox = VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox);
    if (!inbox) return row;
    VKOAccountFolderAction share(account, folder, {}, {inbox}, {thread});
    auto archive_rows =
        VKOActionCreateDataOperation::create_rows(share, vko_action_type::archive, true, tx);
    if (archive_rows.empty()) return row;
    archive_rows.insert(archive_rows.begin(), row);
    return group_rows(archive_rows, account, false, tx);
}
