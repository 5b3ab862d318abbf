#include "actions/action_pending_operations.h"

#include <algorithm>

#include "platform/entity/predicate.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"

using platform::entity::key;
using platform::entity::transaction;

namespace {

constexpr std::int16_t retry_limit = 5;

// A single top-level row is its own leaf: without this it could never run
// again once it had failed.
bool has_retryable_leaf(const VKOAction& row) {
    auto subs = row.sub_actions();
    if (subs.empty()) return row.action_is_retryable() == 1;
    return std::ranges::any_of(subs,
                               [](const auto& sub) { return sub->action_is_retryable() == 1; });
}

}  // namespace

VKOActionShadowList VKOGetActionToRetryDataOperation::data(transaction& tx) {
    auto candidates = key("action_has_parent") == 0 &&
                      key("action_run_state") == ::raw_value(vko_action_run_state::failed) &&
                      key("action_retry") < retry_limit;
    VKOActionShadowList picked;
    for (auto& row : tx.fetch<VKOAction>(candidates, {{"updateDate", false}}, limit)) {
        if (!has_retryable_leaf(*row)) continue;
        row->set_action_run_state(::raw_value(vko_action_run_state::retryng));
        row->set_action_retry(static_cast<std::int16_t>(row->action_retry() + 1));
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
