#include "actions/action_pending_operations.h"

#include "actions/superseded_actions.h"
#include "google/sign_in_refusals.h"
#include "platform/entity/predicate.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/shadow/action_shadow.h"

using platform::entity::key;
using platform::entity::transaction;

bool waits_for_sign_in(const VKOAction& row) {
    auto account = row.action_account();
    if (!account) return false;
    if (account->signInRefused() == 1) return true;
    auto mail = account->mail();
    return mail && VKOSignInRefusals::refused(*mail);
}

VKOActionShadowList VKOGetActionToRetryDataOperation::data(transaction& tx) {
    auto candidates = key("action_has_parent") == 0 &&
                      key("action_run_state") == ::raw_value(vko_action_run_state::failed) &&
                      key("action_retry") < action_retry_limit;
    VKOActionShadowList picked;
    for (auto& row : tx.fetch<VKOAction>(candidates, {{"updateDate", false}}, limit)) {
        yield_to_newer_actions(*row);
        if (!may_still_run(*row) || waits_for_sign_in(*row)) continue;
        row->set_action_run_state(::raw_value(vko_action_run_state::retryng));
        count_retry(*row);
        picked.push_back(std::make_shared<VKOActionShadow>(row));
    }
    return picked;
}

std::monostate VKOCleanAllActionsDataOperation::data(transaction& tx) {
    // A parent takes its sub-actions with it; they are not removed twice.
    for (auto& row : tx.fetch<VKOAction>())
        if (!row->is_deleted()) tx.remove(row);
    return {};
}

std::monostate VKODeleteActionsDataOperation::data(transaction& tx) {
    auto row = VKOActionUtility::in_transaction(tx, action);
    if (!row) throw VKOError(action_error::missing_action);
    tx.remove(row);
    return {};
}
