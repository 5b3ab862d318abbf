#include "actions/action_open_message_operation.h"

#include <limits>

#include "Core/logging/log.h"
#include "actions/action_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"
#include "store/thread_utility.h"

using platform::entity::transaction;

std::monostate VKOActionRankContactsDataOperation::data(transaction& tx) {
    std::shared_ptr<VKOMessage> message;
    if (message_shadow) {
        message = in_transaction(tx, message_shadow->message);
    } else if (thread_shadow) {
        std::shared_ptr<VKOFolder> shown;
        if (action_shadow)
            if (auto row = in_transaction(tx, action_shadow->action))
                shown = row->action_current_folder();
        if (auto thread = in_transaction(tx, thread_shadow->thread))
            message = VKOThreadUtility::latest_message_for_folder(thread, shown);
    }
    if (!message || message->is_deleted()) {
        ::log_warn("rank contacts missing message");
        if (require_message) throw VKOError(data_error::missing_message);
        return {};
    }
    try {
        VKOImportHooks::rank_contacts(*message, rank_mode, tx);
    } catch (const std::exception& e) {
        ::log_warn(std::string("rank contacts ") + e.what());
    }
    return {};
}

bool VKOInterfaceOpenMessageDataOperation::data(transaction& tx) {
    auto row = thread ? in_transaction(tx, thread->thread) : nullptr;
    if (!row || row->is_deleted()) throw VKOError(data_error::missing_thread);
    if (!VKOThreadUtility::any_in_unread_label(VKOThreadList{row})) return false;
    constexpr auto most = std::numeric_limits<std::int16_t>::max();
    for (auto& message : VKOThreadUtility::visible_messages(*row)) {
        if (message->opened() < most) message->set_opened(message->opened() + 1);
        message->set_unread(0);
    }
    tx.after_commit([row] {
        platform::main_queue().async([row] {
            auto shown = std::dynamic_pointer_cast<VKOThread>(
                platform::entity::main_context::shared()->objects().object_with_id(row->entity(),
                                                                                   row->row_id()));
            // Read meanwhile (by the user, or a sync that learnt it from
            // Gmail): there is nothing left to mark.
            if (!shown || !VKOThreadUtility::any_in_unread_label(VKOThreadList{shown})) return;
            VKOActionManager::arguments args;
            args.threads = std::vector<std::shared_ptr<VKOThread>>{shown};
            VKOActionManager::shared()->perform_action(vko_action_type::mark_as_read,
                                                       std::move(args));
        });
    });
    return true;
}

void VKOInterfaceOpenMessageCompleteDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>&, transaction&) {}

void VKOActionOpenMessageOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    VKOOperationList steps;
    for (const auto& thread : shadow->thread_shadow) {
        auto open = std::make_shared<VKOInterfaceOpenMessageDataOperation>();
        open->thread = thread;
        auto rank = std::make_shared<VKOActionRankContactsDataOperation>();
        rank->action_shadow = shadow;
        rank->thread_shadow = thread;
        rank->rank_mode = contact_rank::rank_open;
        steps.push_back(open);
        steps.push_back(rank);
    }
    auto complete = std::make_shared<VKOInterfaceOpenMessageCompleteDataOperation>();
    complete->action_shadow = shadow;
    steps.push_back(complete);
    run_children(steps, chain_mode::op_last);
}

void register_open_message_operation() {
    VKOActionOperationTable::register_operation(vko_action_type::open_message, [] {
        return std::make_shared<VKOActionOpenMessageOperation>();
    });
}
