/*
 * Writes the push state of accounts to the store and finds the rows that a push refers to. For
 * many accounts, one step lists the account snapshots and the next starts a registration child for
 * each. The two lookups stand apart from that chain: one finds or inserts a token row, the other
 * goes from mail address to account, message and thread. Missing inputs raise errors instead of
 * giving empty results.
 */
#include "sync/push_operations.h"

#include "Core/error/errors.h"
#include "google/account_operations.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/shadow/account_shadow.h"
#include "sync/folder_unroll.h"

namespace {

// One registration per account of the list the step before produced.
class VKOPushUnrollAccountOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> folder_id = "INBOX";

    void execute() override {
        auto accounts = previous_result_as<std::vector<std::shared_ptr<VKOAccountShadow>>>();
        if (!accounts) throw VKOError(data_error::missing_account);
        VKOOperationList registrations;
        for (auto& account : *accounts) {
            auto push = std::make_shared<VKOPushAccountOperation>();
            push->account_shadow = account;
            // Without a folder id the child keeps its own default.
            if (folder_id) push->folder_id = *folder_id;
            // With these flags off, an account that fails or is cancelled does not keep the next
            // one from its turn.
            push->cancel_interrupt_chain = false;
            push->error_interrupt_chain = false;
            push->propagate_error_to_parent = false;
            registrations.push_back(push);
        }
        run_children(registrations, chain_mode::op_none);
    }
};

}  // namespace

bool VKOPushAccountOperation::data(platform::entity::transaction& tx) {
    // The snapshot may outlive its row, so the row is looked up again in this transaction; no
    // snapshot and no row end in the same error.
    auto account = account_shadow ? existing_in(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    auto wanted = account_shadow->push_state;
    // A requested watch is stored as done: p_add and p_done both become p_done, and other states
    // become p_none and lose the expiration date. A watched account keeps the date it has.
    bool watched = wanted == push_condition::p_add || wanted == push_condition::p_done;
    account->set_pushState(::raw_value(watched ? push_condition::p_done : push_condition::p_none));
    if (!watched) account->set_gmailWatchExpirationDate(std::nullopt);
    return true;
}

void VKOPushMultipleAccountOperation::execute() {
    auto unroll = std::make_shared<VKOPushUnrollAccountOperation>();
    unroll->folder_id = folder_id;
    run_children({std::make_shared<VKOGmailAccountsShadowDataOperation>(), unroll},
                 chain_mode::op_none);
}

std::shared_ptr<VKOApnToken> VKOApnTokenDataOperation::data(platform::entity::transaction& tx) {
    if (!evnironment) throw VKOError(generic_error::missing_environment);
    if (!token_string) throw VKOError(generic_error::missing_apn_token);
    auto row = VKOApnTokenQueryUtility::apn_token_clauses(*token_string, *evnironment, tx);
    // A row is reused only if its token equals the requested one, and its date then stays as it
    // was; otherwise a new row is inserted.
    if (row && row->token() == token_string) return row;
    row = tx.insert<VKOApnToken>();
    row->set_date(std::chrono::system_clock::now());
    row->set_token(*token_string);
    row->set_environment(std::string(::raw_value(*evnironment)));
    return row;
}

std::shared_ptr<VKOThread> VKOMessageFromPushDataOperation::data(
    platform::entity::transaction& tx) {
    auto account =
        account_mail ? VKOAccountQueryUtility::fetch_account_by_mail(*account_mail, tx) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    // The search is limited to the account found above, so the account must be resolved first.
    auto message = message_id ? VKOMessageUtility::find_message(account, *message_id, tx) : nullptr;
    if (!message) throw VKOError(data_error::missing_message);
    auto thread = message->thread();
    if (!thread) throw VKOError(data_error::missing_thread);
    return thread;
}
