#include "actions/action_remote_operations.h"

#include <algorithm>
#include <map>
#include <set>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "actions/action_calendar_operations.h"
#include "actions/action_clean_folder_operations.h"
#include "actions/superseded_actions.h"
#include "content/import_hooks.h"
#include "google/change_request_operations.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/folder_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"
#include "store/sort_thread_utility.h"
#include "store/thread_utility.h"
#include "sync/folder_info_operations.h"

using platform::entity::key;
using platform::entity::transaction;

namespace {

// A change request that keeps the batch it sent, so that the completion
// step can tell which item each answer part belongs to.
class VKOSentBatch {
  public:
    virtual ~VKOSentBatch() = default;
    virtual std::shared_ptr<const platform::rest_batch_query> sent() const = 0;
};

template <class Request>
class VKOKeptQueryRequest : public Request, public VKOSentBatch {
  public:
    platform::rest_query_ptr build_query() override {
        sent_ = Request::build_query();
        return sent_;
    }
    std::shared_ptr<const platform::rest_batch_query> sent() const override {
        return std::dynamic_pointer_cast<const platform::rest_batch_query>(sent_);
    }

  private:
    platform::rest_query_ptr sent_;
};

std::vector<std::string> label_ids(const std::vector<std::shared_ptr<VKOFolderShadow>>& folders) {
    std::vector<std::string> out;
    for (auto& f : folders)
        if (f) out.push_back(f->gmail_label_id);
    return out;
}

std::vector<std::string> thread_ids(const VKOActionShadow& shadow) {
    std::vector<std::string> out;
    for (auto& t : shadow.thread_shadow)
        if (t) out.push_back(t->gmail_thread_id);
    return out;
}

std::vector<std::string> message_ids(const VKOActionShadow& shadow) {
    std::vector<std::string> out;
    for (auto& m : shadow.messages_shadow)
        if (m) out.push_back(m->gmail_message_id);
    return out;
}

VKOError as_action_error(const platform::rest_error& failure) {
    return VKOError("http", static_cast<int>(failure.code.value_or(0)), failure.description());
}

platform::entity::constant_list as_constants(const std::vector<std::string>& ids) {
    return platform::entity::constant_list(ids.begin(), ids.end());
}

std::shared_ptr<VKOAccount> account_in(transaction& tx, const VKOActionShadow& shadow) {
    auto account = shadow.account_shadow
                       ? VKOActionUtility::in_transaction(tx, shadow.account_shadow->account)
                       : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    return account;
}

// The request of the action's items: its threads, or its messages when it
// names no thread.
template <class Request>
std::shared_ptr<VKOKeptQueryRequest<Request>> item_request(const VKOActionShadow& shadow,
                                                           bool& message_mode) {
    auto request = std::make_shared<VKOKeptQueryRequest<Request>>();
    request->account_shadow = shadow.account_shadow;
    auto threads = thread_ids(shadow);
    message_mode = threads.empty();
    if (message_mode)
        request->message_id = message_ids(shadow);
    else
        request->thread_id = std::move(threads);
    request->message_mode = message_mode;
    return request;
}

// The messages of the answered items: those of the fetched threads that are
// not deleted local drafts, or the fetched messages in message mode.
VKOMessageList answered_messages(transaction& tx, const std::shared_ptr<VKOAccount>& account,
                                 const std::vector<std::string>& applied, bool message_mode) {
    VKOMessageList out;
    if (applied.empty()) return out;
    const auto ids = as_constants(applied);
    if (message_mode)
        return tx.fetch<VKOMessage>(key("account") == account && key("gmailMessageId").in(ids));
    for (auto& thread :
         tx.fetch<VKOThread>(key("account") == account && key("gmailThreadId").in(ids)))
        for (auto& message : VKOThreadUtility::visible_messages(*thread)) out.push_back(message);
    return out;
}

// A run that failed for some items is done with those Gmail applied: they
// are recorded so that the retry sends only the others, and the action no
// longer holds them pending (a later change on Gmail is then taken as is).
void settle_applied(transaction& tx, const VKOActionShadow& shadow,
                    const std::shared_ptr<VKOAccount>& account, const VKOBatchItemOutcome& outcome,
                    bool message_mode) {
    if (!outcome.first_failure || outcome.applied.empty()) return;
    auto row = VKOActionUtility::in_transaction(tx, shadow.action);
    if (!row) return;
    const auto ids = as_constants(outcome.applied);
    if (message_mode) {
        for (auto& message :
             tx.fetch<VKOMessage>(key("account") == account && key("gmailMessageId").in(ids)))
            row->add_action_settled_messages(message);
        return;
    }
    for (auto& thread :
         tx.fetch<VKOThread>(key("account") == account && key("gmailThreadId").in(ids)))
        row->add_action_settled_threads(thread);
}

// The items of the batch the request sent that are to change locally; throws
// action_error::missing_action without a request or its batch answer.
VKOBatchItemOutcome answered_items(const VKOBaseOperation* previous,
                                   const std::vector<std::string>& ids) {
    const auto* holder = dynamic_cast<const VKOSentBatch*>(previous);
    const auto* request = dynamic_cast<const VKOQueryServiceConnGmailOperation*>(previous);
    auto sent = holder ? holder->sent() : nullptr;
    auto answer = request
                      ? std::dynamic_pointer_cast<const platform::batch_result>(request->response())
                      : nullptr;
    if (!sent || !answer) throw VKOError(action_error::missing_action);
    return batch_item_outcome(ids, *sent, *answer);
}

// The counters refresh that follows an action; its outcome is not the
// action's.
std::shared_ptr<VKOActionRefreshFolderLaunchDataOperation> refresh_after(
    const VKOActionShadow& shadow, std::vector<std::string> label_ids) {
    auto refresh = std::make_shared<VKOActionRefreshFolderLaunchDataOperation>();
    refresh->refresh_only_info = true;
    refresh->account_shadow = shadow.account_shadow;
    refresh->folder_id = std::move(label_ids);
    refresh->error_interrupt_chain = false;
    refresh->cancel_interrupt_chain = false;
    refresh->propagate_error_to_parent = false;
    return refresh;
}

}  // namespace

std::vector<std::shared_ptr<VKOFolder>> folders_for_label_ids(const std::vector<std::string>& ids,
                                                              const VKOAccount& account) {
    std::vector<std::shared_ptr<VKOFolder>> out;
    const auto folders = account.folders();
    for (const auto& id : ids)
        for (const auto& folder : folders)
            if (folder && folder->gmailLabelId() == id) {
                out.push_back(folder);
                break;
            }
    return out;
}

VKOBatchItemOutcome batch_item_outcome(const std::vector<std::string>& ids,
                                       const platform::rest_batch_query& sent,
                                       const platform::batch_result& answer) {
    VKOBatchItemOutcome out;
    const auto& queries = sent.queries();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i >= queries.size()) {
            if (!out.first_failure)
                out.first_failure = platform::rest_error{
                    platform::rest_error_code::batch_part_missing, "not sent", "", {}};
            continue;
        }
        const auto& request_id = queries[i]->request_id;
        auto failed = answer.failures.find(request_id);
        if (failed == answer.failures.end() || failed->second.code == 404) {
            out.applied.push_back(ids[i]);
            continue;
        }
        if (!out.first_failure) out.first_failure = failed->second;
    }
    return out;
}

std::shared_ptr<VKOActionResult>
VKOActionRemovedGenericCompleteDataOperation::produce_action_result(
    const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
    transaction& tx) {
    try {
        reset_thread_for_action_last_error(shadow, errors, tx);
    } catch (const std::exception& e) {
        ::log_error(std::string("reset_thread_for_action_last_error ") + e.what());
    }
    return VKOActionGenericCompleteDataOperation::produce_action_result(shadow, canceled, errors,
                                                                        tx);
}

void VKOActionRemovedGenericCompleteDataOperation::reset_thread_for_action_last_error(
    const std::shared_ptr<VKOActionShadow>& shadow, const error_list& errors, transaction& tx) {
    if (!errors) return;
    auto row = VKOActionUtility::in_transaction(tx, shadow->action);
    if (!row) {
        ::log_error("reset_thread_for_action_last_error missing action");
        return;
    }
    // The outcome is written after this, so the row's counts are those the
    // failure is about to be judged by.
    const bool retried_later =
        row->action_is_retryable() != 0 && row->action_retry() < action_retry_limit;
    if (retried_later) return;
    for (auto& thread : row->action_threads()) VKOSortThreadUtility::apply_pending_actions(*thread);
}

std::monostate VKOActionRefreshFolderLaunchDataOperation::data(transaction& tx) {
    auto account =
        account_shadow ? VKOActionUtility::in_transaction(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(action_error::missing_account);

    std::shared_ptr<VKOFolder> shown;
    const auto* step =
        dynamic_cast<const VKOActionGenericCompleteDataOperation*>(first_dependency().get());
    if (step && step->action_shadow) {
        const auto type = step->action_shadow->act_type;
        if (type == vko_action_type::mark_as_read || type == vko_action_type::mark_as_unread)
            return {};
        // The folder shown when the command was given, kept on the row: the
        // window's live selection belongs to the main thread.
        if (auto row = VKOActionUtility::in_transaction(tx, step->action_shadow->action))
            shown = row->action_current_folder();
    }

    auto ids = folder_id.value_or(std::vector<std::string>{});
    if (auto shown_id = shown ? shown->gmailLabelId() : std::nullopt;
        shown_id && std::ranges::find(ids, *shown_id) == ids.end())
        ids.push_back(*shown_id);
    if (ids.empty()) {
        log_warn("VKOActionRefreshFolderLaunchDataOperation no folder id");
        return {};
    }
    if (account->folders().empty()) log_warn("missing folders");
    auto folders = folders_for_label_ids(ids, *account);
    if (folders.empty()) {
        log_warn("VKOActionRefreshFolderLaunchDataOperation no folders");
        return {};
    }
    tx.after_commit([folders = std::move(folders)] {
        for (const auto& folder : folders) {
            auto counters = std::make_shared<VKOFolderInfoConnOperation>();
            counters->folder = folder;
            counters->set_complete_block([](const std::shared_ptr<VKOBaseOperation>& done) {
                if (auto error = done ? done->error() : std::nullopt)
                    ::log_error("folder_info " + error->localized_description());
            });
            folder_info_queue().add_operation(counters);
        }
    });
    return {};
}

void VKOActionModifyInteractOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    bool message_mode = false;
    auto request = item_request<VKOThreadMessageModifyGmailOperation>(*shadow, message_mode);
    request->folder_add_id = label_ids(shadow->folder_add_shadow);
    request->folder_remove_id = label_ids(shadow->folder_remove_shadow);

    auto complete = std::make_shared<VKOActionModifyInteractCompleteDataOperation>();
    complete->action_shadow = shadow;
    complete->message_mode = message_mode;
    auto touched = *request->folder_add_id;
    touched.insert(touched.end(), request->folder_remove_id->begin(),
                   request->folder_remove_id->end());
    run_children({request, complete, refresh_after(*shadow, std::move(touched))},
                 chain_mode::op_class, typeid(VKOActionModifyInteractCompleteDataOperation));
}

void VKOActionModifyInteractCompleteDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow, transaction& tx) {
    const auto ids = message_mode ? message_ids(*shadow) : thread_ids(*shadow);
    auto outcome = answered_items(first_dependency().get(), ids);
    auto account = account_in(tx, *shadow);
    settle_applied(tx, *shadow, account, outcome, message_mode);
    const auto adds = folders_for_label_ids(label_ids(shadow->folder_add_shadow), *account);
    const auto removes = folders_for_label_ids(label_ids(shadow->folder_remove_shadow), *account);

    // A star raises the rank of the message's contacts once Gmail has it.
    const bool starring = shadow->act_type == vko_action_type::mark_as_starred;
    auto change = [&](VKOMessage& message) {
        if (starring) VKOImportHooks::rank_contacts(message, contact_rank::rank_star, tx);
        for (auto& folder : adds) {
            message.add_folders(folder);
            VKOMessageUtility::update_flags_from_folders(message, tx);
        }
        for (auto& folder : removes) VKOMessageUtility::remove_folder(message, folder, tx);
    };
    for (auto& message : answered_messages(tx, account, outcome.applied, message_mode))
        change(*message);
    if (outcome.first_failure) throw as_action_error(*outcome.first_failure);
}

void VKOActionTrashOperation::run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) {
    bool message_mode = false;
    auto request = item_request<VKOThreadTrashGmailOperation>(*shadow, message_mode);
    auto complete = std::make_shared<VKOActionTrashCompleteDataOperation>();
    complete->action_shadow = shadow;
    complete->message_mode = message_mode;
    run_children({request, complete, refresh_after(*shadow, {"TRASH"})}, chain_mode::op_class,
                 typeid(VKOActionTrashCompleteDataOperation));
}

void VKOActionTrashCompleteDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow, transaction& tx) {
    const auto ids = message_mode ? message_ids(*shadow) : thread_ids(*shadow);
    auto outcome = answered_items(first_dependency().get(), ids);
    auto account = account_in(tx, *shadow);
    settle_applied(tx, *shadow, account, outcome, message_mode);
    auto trash = VKOAccountFolderUtility::folder_of_type(*account, folder_type::trash);
    if (!trash) throw VKOError(data_error::missing_account);
    auto row = VKOActionUtility::in_transaction(tx, shadow->action);
    for (auto& message : answered_messages(tx, account, outcome.applied, message_mode)) {
        message->add_folders(trash);
        VKOMessageUtility::update_flags_from_folders(*message, tx);
        VKOImportHooks::rank_contacts(*message, contact_rank::rank_trash, tx);
        // What the user gave the message after the trash (a star, the read
        // state, a label) is their later word, which Gmail keeps beside the
        // trash: a trash landing on a retry leaves it.
        const auto later = row ? folders_added_later(*row, *message) : std::set<std::int64_t>{};
        const auto folders = message->folders();
        for (auto& folder : folders)
            if (folder != trash && !later.count(folder->row_id()))
                VKOMessageUtility::remove_folder(*message, folder, tx);
    }
    if (outcome.first_failure) throw as_action_error(*outcome.first_failure);
}

void VKOActionDeleteOperation::run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) {
    bool message_mode = false;
    auto request = item_request<VKOThreadDeleteGmailOperation>(*shadow, message_mode);
    auto complete = std::make_shared<VKOActionDeleteCompleteOperation>();
    complete->action_shadow = shadow;
    complete->message_mode = message_mode;
    run_children({request, complete}, chain_mode::op_last);
}

void VKOActionDeleteCompleteOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow, transaction& tx) {
    const auto ids = message_mode ? message_ids(*shadow) : thread_ids(*shadow);
    auto outcome = answered_items(first_dependency().get(), ids);
    auto account = account_in(tx, *shadow);
    settle_applied(tx, *shadow, account, outcome, message_mode);
    for (auto& message : answered_messages(tx, account, outcome.applied, message_mode))
        VKOMessageUtility::delete_message(message, tx);
    if (outcome.first_failure) throw as_action_error(*outcome.first_failure);
}

void register_remote_action_operations() {
    for (auto type : {vko_action_type::archive_all, vko_action_type::clean_all})
        VKOActionOperationTable::register_operation(type, [type] {
            auto op = std::make_shared<VKOCleanLabelFromMessagesActionOperation>();
            op->delete_ = type == vko_action_type::clean_all;
            return op;
        });
    VKOActionOperationTable::register_operation(vko_action_type::modify_calendar, [] {
        return std::make_shared<VKOActionModifyCalendarOperation>();
    });
    VKOActionOperationTable::register_operation(
        vko_action_type::trash, [] { return std::make_shared<VKOActionTrashOperation>(); });
    VKOActionOperationTable::register_operation(
        vko_action_type::delete_, [] { return std::make_shared<VKOActionDeleteOperation>(); });
    for (auto type :
         {vko_action_type::archive, vko_action_type::mark_as_read, vko_action_type::mark_as_unread,
          vko_action_type::mark_as_starred, vko_action_type::mark_as_unstarred,
          vko_action_type::mark_as_spam, vko_action_type::mark_as_unspam,
          vko_action_type::modify_label, vko_action_type::move_to, vko_action_type::move_to_inbox})
        VKOActionOperationTable::register_operation(
            type, [] { return std::make_shared<VKOActionModifyInteractOperation>(); });
}
