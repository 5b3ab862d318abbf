#include "store/pending_actions.h"

#include <algorithm>

#include "store/model/model.h"

namespace {
template <class Rows>
std::vector<std::shared_ptr<VKOAction>> pending_of(Rows rows) {
    std::erase_if(rows, [](const auto& a) { return !is_retryable_pending(*a); });
    return rows;
}
}  // namespace

bool is_retryable_pending(const VKOAction& a) {
    auto state = a.action_run_state();
    return a.action_no_run() != 1 && state != raw_value(vko_action_run_state::done) &&
           state != raw_value(vko_action_run_state::canceled) && a.action_is_retryable() != 0 &&
           a.action_retry() <= 4;
}

std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOThread& thread) {
    return pending_of(thread.actions());
}

std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOMessage& message) {
    return pending_of(message.actions());
}
