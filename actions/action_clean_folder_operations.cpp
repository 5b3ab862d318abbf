/*
 * Empties folders in repeated passes. Each pass lists a bunch of messages carrying the label,
 * deletes them or takes the label off, mirrors that in the store and reports how many ids it
 * handled; the passes go on until one handles nothing, fails or is cancelled. An outer operation
 * unrolls the folder into a list, and each entry gets a read of its label followed by its own run
 * of passes. Both report progress to counters on the outer operation through a weak pointer.
 * VKOFolderCleaner runs a deletion through VKOSpecialOperation and then has the folder refreshed.
 */
#include "actions/action_clean_folder_operations.h"

#include <mutex>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "actions/action_remote_operations.h"
#include "google/change_request_operations.h"
#include "google/gmail_query_utility.h"
#include "google/list_request_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/predicate.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/folder_shadow.h"
#include "sync/folder_info_operations.h"
#include "sync/folder_unroll.h"
#include "sync/label_operations.h"

using platform::entity::key;
using platform::entity::transaction;

namespace {

std::string operation_error_text(const std::optional<VKOError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) + " " +
                       error->localized_description()
                 : std::string("nil");
}

// The first failure among the steps, in their order; a cancelled step is only
// the echo of an earlier failure.
std::exception_ptr first_failure(const VKOOperationList& steps) {
    for (const auto& step : steps)
        if (auto error = step->error_ptr()) return error;
    return nullptr;
}

// Records the emptying's outcome on its row; the store changed pass by pass.
class VKOCleanLabelFromMessagesCompleteDataOperation
    : public VKOActionGenericCompleteDataOperation {
  public:
    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>&, transaction&) override {}
};

}  // namespace

bool can_empty_folder(const VKOFolderShadow& folder) {
    // Both tests protect the mailbox as a whole: an empty id filters nothing, and All Mail is not
    // a single folder whose messages may be dropped.
    return !folder.gmail_label_id.empty() &&
           folder.gmail_label_id != VKOGmailQueryUtility::all_mail_label;
}

void VKOCleanLabelFromMessagesOperation::execute() {
    auto unroll = std::make_shared<VKOUnrollFolderUtilityOperation>();
    unroll->folder = folder;
    auto folders = std::make_shared<VKOCleanLabelFromMessagesMutlipleConnOperation>();
    folders->delete_ = delete_;
    folders->clean_label_delegatex =
        std::static_pointer_cast<VKOCleanLabelFromMessagesOperation>(shared_from_this());
    run_children({unroll, folders}, chain_mode::op_last);
}

void VKOCleanLabelFromMessagesMutlipleConnOperation::execute() {
    auto shadows = previous_result_as<VKOFolderShadowList>();
    if (!shadows) throw VKOError(data_error::missing_folders);
    // The whole list is checked before a step is built, so a refused third folder leaves the first
    // two untouched as well.
    for (const auto& shadow : *shadows) {
        if (shadow && can_empty_folder(*shadow)) continue;
        ::log_error("VKOCleanLabelFromMessagesMutlipleConnOperation refused folder " +
                    (shadow ? shadow->gmail_label_id : std::string("nil")));
        throw VKOError(action_error::missing_folderid);
    }

    VKOOperationList steps;
    for (const auto& shadow : *shadows) {
        auto label = std::make_shared<VKOGetFolderGmailOperation>();
        label->account_shadow = shadow->account_shadow;
        label->folder_identifier = shadow->gmail_label_id;
        // A folder left partly emptied does not keep the next one from its
        // turn; a label that cannot be read stops everything after it.
        label->error_interrupt_chain = false;
        // The parent learns of a failed step from first_failure in the chain's end handler below,
        // not from the step itself.
        label->propagate_error_to_parent = false;
        auto listener = clean_label_delegatex;
        label->set_complete_block([listener](const std::shared_ptr<VKOBaseOperation>& done) {
            if (!done) return;
            if (auto error = done->error()) {
                ::log_error("VKOGetFolderGmailOperation error " + operation_error_text(error));
                return;
            }
            auto request = std::static_pointer_cast<VKOGetFolderGmailOperation>(done);
            auto response = request->response();
            auto owner = listener.lock();
            if (!owner || !response) return;
            const auto& label_json = response->json();
            // Totals add up over the folders: 40 threads in one and 2 in the next give 42. A total
            // that is missing or not an unsigned number adds nothing and is no error.
            if (auto total = label_json.find("threadsTotal");
                total != label_json.end() && total->is_number_unsigned())
                owner->folder_thread_count += total->get<std::uint64_t>();
        });
        auto single = std::make_shared<VKOCleanLabelFromMessagesSingleConnOperation>();
        single->folder_shadow = shadow;
        single->delete_ = delete_;
        single->clean_label_delegatex = clean_label_delegatex;
        single->propagate_error_to_parent = false;
        // The label is read before its folder is emptied, so threadsTotal still counts what the
        // passes are about to remove.
        steps.push_back(label);
        steps.push_back(single);
    }
    // Having no folder to empty is a success with an empty result, settled here without starting a
    // chain.
    if (steps.empty()) {
        finish(std::vector<std::any>{}, nullptr);
        return;
    }
    add_children(steps);
    auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    add_chain(sub_queue(), steps, [weak = std::weak_ptr(self)](const VKOOperationList& done) {
        auto op = weak.lock();
        if (!op) return;
        if (auto error = first_failure(done)) {
            op->finish({}, error);
            return;
        }
        // Steps that gave no result are left out, so positions in this list do not match positions
        // in the chain.
        std::vector<std::any> results;
        for (const auto& step : done)
            if (step->result().has_value()) results.push_back(step->result());
        op->finish(std::move(results), nullptr);
    });
}

void VKOCleanLabelFromMessagesSingleConnOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folders);
    start_pass();
}

void VKOCleanLabelFromMessagesSingleConnOperation::start_pass() {
    auto pass = std::make_shared<VKOCleanLabelFromMessagesSingleRecurringConnOperation>();
    pass->delete_ = delete_;
    pass->folder_shadow = folder_shadow;
    // Weak, because this operation owns recurring_queue, which holds the pass: a hook holding the
    // operation strongly would close a cycle while the pass is queued.
    std::weak_ptr<VKOCleanLabelFromMessagesSingleConnOperation> weak =
        std::static_pointer_cast<VKOCleanLabelFromMessagesSingleConnOperation>(shared_from_this());
    pass->set_complete_block([weak](const std::shared_ptr<VKOBaseOperation>& done) {
        auto self = weak.lock();
        if (!self || !done) return;
        // A failed pass ends the run with its error. What earlier passes removed stays removed.
        if (auto error = done->error_ptr()) {
            ::log_error("VKOCleanLabelFromMessagesSingleConnOperation run error " +
                        operation_error_text(done->error()));
            self->finish({}, error);
            return;
        }
        auto handled = done->result_as<std::uint64_t>().value_or(0);
        // Zero is the signal to stop, and a short pass is not. If bunch were 10, a folder of 25
        // messages would give passes of 10, 10, 5 and 0, the last one finding an empty list.
        // Cancellation ends the run here too, without an error.
        if (handled == 0 || self->is_cancelled() || done->is_cancelled()) {
            self->finish({}, nullptr);
            return;
        }
        if (auto owner = self->clean_label_delegatex.lock())
            owner->folder_thread_patrial_count += handled;
        // The next pass starts from a fresh stack, not inside this hook.
        platform::global_queue().async([self] { self->start_pass(); });
    });
    // Queued only once the hook is set, since the pass may finish before this method returns.
    recurring_queue.add_operation(pass);
}

void VKOCleanLabelFromMessagesSingleRecurringConnOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    // Checked again here, the last step before a list request: without a
    // label the list would name the whole mailbox.
    if (!can_empty_folder(*folder_shadow)) throw VKOError(action_error::missing_folderid);
    auto list = std::make_shared<VKOListMessagesGmailOperation>();
    list->account_shadow = folder_shadow->account_shadow;
    list->label_id = folder_shadow->gmail_label_id;
    // No page position is kept between passes: each one lists from the start again, and progress
    // comes from the previous pass having taken its messages out of the label.
    list->gmail_max_results = bunch;
    auto modify = std::make_shared<VKOCleanLabelFromMessagesSingleModifyThreadOperation>();
    modify->delete_ = delete_;
    modify->folder_shadow = folder_shadow;
    // The list comes first because the modify step reads its response as a first dependency. The
    // modify step comes last so that its count becomes the result of the pass.
    run_children({list, modify}, chain_mode::op_last);
}

void VKOCleanLabelFromMessagesSingleModifyThreadOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    auto list = std::dynamic_pointer_cast<VKOQueryServiceConnGmailOperation>(first_dependency());
    auto response = list ? list->response() : nullptr;
    // A lost response has to be an error: treated as an empty list it would report 0, and the run
    // would end as if the folder were empty.
    if (!response) throw VKOError(gmail_error::missing_response);
    std::vector<std::string> ids;
    const auto& body = response->json();
    // An absent messages array is read as an empty list, which leads to the count of 0 that ends
    // the run.
    if (auto messages = body.find("messages"); messages != body.end() && messages->is_array())
        for (const auto& message : *messages)
            if (auto id = message.find("id"); id != message.end() && id->is_string())
                ids.push_back(id->get<std::string>());
    if (ids.empty()) {
        finish(std::uint64_t{0}, nullptr);
        return;
    }
    const std::vector<std::string> labels{folder_shadow->gmail_label_id};

    std::shared_ptr<VKOQueryServiceConnGmailOperation> request;
    // Deleting removes the messages themselves, whatever other labels they carry; modifying only
    // takes this one label off and leaves them in their other folders.
    if (delete_) {
        auto remove = std::make_shared<VKOMessageBatchDeleteGmailOperation>();
        remove->message_id = ids;
        request = remove;
    } else {
        auto modify = std::make_shared<VKOMessageBatchModifyGmailOperation>();
        modify->message_id = ids;
        modify->folder_remove_id = labels;
        request = modify;
    }
    request->account_shadow = folder_shadow->account_shadow;
    auto collect = std::make_shared<VKOCleanLabelFromMessagesSingleRecurringCollectOperation>();
    collect->delete_ = delete_;
    collect->account_shadow = folder_shadow->account_shadow;
    collect->message_id = ids;
    collect->folder_remove_id = labels;
    auto counters = std::make_shared<VKOFolderInfoConnOperation>();
    counters->folder = folder_shadow->folder;
    // The store is changed after the request to Google, and the folder's counters are brought up
    // to date after the store. As the counters come last, the result is picked by class: the pass
    // needs the number from the collect step.
    run_children({request, collect, counters}, chain_mode::op_class,
                 typeid(VKOCleanLabelFromMessagesSingleRecurringCollectOperation));
}

std::uint64_t VKOCleanLabelFromMessagesSingleRecurringCollectOperation::data(transaction& tx) {
    auto account =
        account_shadow ? VKOActionUtility::in_transaction(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    if (!message_id || message_id->empty()) return 0;
    const auto folders =
        folders_for_label_ids(folder_remove_id.value_or(std::vector<std::string>{}), *account);
    const platform::entity::constant_list ids(message_id->begin(), message_id->end());
    // Ids are matched within this account only. Listed messages that the store does not hold are
    // simply not found, which is no error.
    for (auto& message :
         tx.fetch<VKOMessage>(key("account") == account && key("gmailMessageId").in(ids))) {
        if (delete_) {
            VKOMessageUtility::delete_message(message, tx);
            continue;
        }
        for (const auto& folder : folders)
            if (VKOMessageUtility::remove_folder(*message, folder, tx)) break;
    }
    // Counts the ids handled at Google, not the rows found in the store. Otherwise a bunch of
    // which no message is stored would report 0 and end the run with messages still in the folder.
    return message_id->size();
}

void VKOCleanLabelFromMessagesActionOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    auto clean = std::make_shared<VKOCleanLabelFromMessagesOperation>();
    clean->delete_ = delete_;
    if (!shadow->folder_remove_shadow.empty() && shadow->folder_remove_shadow.front())
        clean->folder = shadow->folder_remove_shadow.front()->folder;
    auto complete = std::make_shared<VKOCleanLabelFromMessagesCompleteDataOperation>();
    complete->action_shadow = shadow;
    run_children({clean, complete}, chain_mode::op_class,
                 typeid(VKOCleanLabelFromMessagesCompleteDataOperation));
}

void VKOSpecialOperation::clean(const std::shared_ptr<VKOFolder>& folder, bool delete_messages,
                                completion done) {
    // Without a folder the completion runs at once, on the caller's thread and before this method
    // returns; otherwise it runs from the operation's hook.
    if (!folder) {
        if (done) done(VKOError(data_error::missing_folder));
        return;
    }
    op->delete_ = delete_messages;
    op->folder = folder;
    // The hook holds this object, which keeps it alive after clean() returns:
    // VKOFolderCleaner::clean drops its own pointer to the runner straight away.
    op->set_complete_block([self = shared_from_this(), done = std::move(done)](
                               const std::shared_ptr<VKOBaseOperation>& finished) {
        if (self->stopped || !done) return;
        done(finished ? finished->error() : std::nullopt);
    });
    execute_queue.add_operation(op);
}

namespace {

std::mutex refresher_mutex;
// Returns a reference to shared state, so callers hold refresher_mutex for as long as they use it.
VKOFolderCleaner::refresher& folder_refresher() {
    static VKOFolderCleaner::refresher refresh;
    return refresh;
}

}  // namespace

void VKOFolderCleaner::set_folder_refresher(refresher refresh) {
    std::lock_guard lock(refresher_mutex);
    folder_refresher() = std::move(refresh);
}

void VKOFolderCleaner::clean(const std::shared_ptr<VKOFolder>& folder,
                             VKOSpecialOperation::completion done) {
    clean_folderx = folder;
    auto runner = std::make_shared<VKOSpecialOperation>();
    runner->clean(folder, true, [folder, done = std::move(done)](std::optional<VKOError> error) {
        if (error) ::log_error("VKOFolderCleaner " + error->localized_description());
        // Whatever was emptied, the list shows the folder as it now is.
        VKOFolderCleaner::refresher refresh;
        {
            // Copied under the lock and called after its release, so a refresher may itself call
            // set_folder_refresher without a deadlock, and a slow one does not hold up other
            // threads.
            std::lock_guard lock(refresher_mutex);
            refresh = folder_refresher();
        }
        // The refresh is called before the completion, and after a failure too, since earlier
        // passes may already have removed messages.
        if (refresh && folder) refresh(folder);
        if (done) done(std::move(error));
    });
}
