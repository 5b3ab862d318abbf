/*
 * Finds a stored message in the background transaction, then selects it on the main thread. The
 * query's result is only a pointer to a row: finish_op posts it to the main queue, and
 * select_message fetches the main context's own object for that row and judges account and folder
 * by it. Failed checks end the selection quietly and leave the operation's result untouched.
 */
#include "mainwindow/interface/show_select_message_operation.h"

#include <chrono>

#include "google/account_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/entity/predicate.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::comparison_op;
using platform::entity::predicate;

// The list of the new folder is rebuilt before the thread is selected in it.
constexpr auto kSelectDelay = std::chrono::milliseconds(400);

}  // namespace

std::shared_ptr<VKOMessage> VKOShowSelectMessageOperation::data(platform::entity::transaction& tx) {
    // A set zguid decides alone: when no row matches it, the address and Gmail id are not tried.
    if (zguid_message)
        return tx.fetch_one<VKOMessage>(
            predicate::compare("zguid", comparison_op::eq, *zguid_message));
    auto account =
        VKOAccountQueryUtility::fetch_account_by_mail(gmail_message_mail.value_or(""), tx);
    if (!account) return nullptr;
    return VKOMessageUtility::find_message(account, gmail_message_id.value_or(""), tx);
}

void VKOShowSelectMessageOperation::finish_op(std::any result, std::exception_ptr error,
                                              bool set_finished) {
    if (!error) {
        // The pointer form of any_cast gives null for a result of another type instead of
        // throwing; the second test drops the null message that data returns when nothing matched.
        auto* found = std::any_cast<std::shared_ptr<VKOMessage>>(&result);
        if (found && *found) {
            auto manager = account_manager ? account_manager : VKOAccountManager::shared();
            platform::main_queue().async(
                [message = *found, manager] { select_message(message, manager); });
        }
    }
    VKODataOperation::finish_op(std::move(result), error, set_finished);
}

void VKOShowSelectMessageOperation::select_message(
    const std::shared_ptr<VKOMessage>& stored, const std::shared_ptr<VKOAccountManager>& manager) {
    auto context = platform::entity::main_context::shared();
    if (!context) return;
    auto message = std::dynamic_pointer_cast<VKOMessage>(
        context->objects().object_with_id(stored->entity(), stored->row_id()));
    if (!message) return;
    auto thread = message->thread();
    auto account = message->account();
    if (!thread || !account || account->accountState() != ::raw_value(account_state::enabled))
        return;
    if (!VKOThreadUtility::has_folder_type(*message, folder_type::inbox)) return;
    manager->select_account(account, false);
    // The lambda owns both pointers, so manager and thread stay alive through the delay.
    platform::main_queue().after(kSelectDelay,
                                 [manager, thread] { manager->select_threads({thread}, true); });
}
