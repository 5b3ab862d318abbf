#include "store/pending_actions.h"

#include <algorithm>
#include <type_traits>

#include "store/model/model.h"

namespace {
template <class Target>
std::vector<std::shared_ptr<VKOAction>> pending_of(const Target& target) {
    auto rows = target.actions();
    // The uploads, sends and deletes of a local draft name it as their draft.
    if constexpr (std::is_same_v<Target, VKOMessage>)
        if (auto* draft = dynamic_cast<const VKOLocalMessage*>(&target)) {
            auto own = draft->actions_draft();
            rows.insert(rows.end(), own.begin(), own.end());
        }
    std::erase_if(
        rows, [&](const auto& a) { return !is_retryable_pending(*a) || has_settled(*a, target); });
    return rows;
}

template <class Rows>
bool holds(const Rows& rows, std::int64_t row_id) {
    return std::ranges::any_of(rows, [&](const auto& r) { return r->row_id() == row_id; });
}

// Done, cancelled and given-up rows are marked not to run.
bool has_runnable_leaf(const VKOAction& row) {
    if (row.action_no_run() == 1) return false;
    auto subs = row.sub_actions();
    if (subs.empty()) return row.action_is_retryable() == 1;
    return std::ranges::any_of(subs, [](const auto& sub) { return has_runnable_leaf(*sub); });
}

void copy_retry(VKOAction& row, std::int16_t count) {
    row.set_action_retry(count);
    for (auto& sub : row.sub_actions()) copy_retry(*sub, count);
}

}  // namespace

bool is_retryable_pending(const VKOAction& a) {
    auto state = a.action_run_state();
    return a.action_no_run() != 1 && state != raw_value(vko_action_run_state::done) &&
           state != raw_value(vko_action_run_state::canceled) && a.action_is_retryable() != 0 &&
           a.action_retry() < action_retry_limit;
}

std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOThread& thread) {
    return pending_of(thread);
}

std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOMessage& message) {
    return pending_of(message);
}

bool has_settled(const VKOAction& action, const VKOThread& thread) {
    return holds(action.action_settled_threads(), thread.row_id());
}

bool has_settled(const VKOAction& action, const VKOMessage& message) {
    return holds(action.action_settled_messages(), message.row_id());
}

bool may_still_run(const VKOAction& top) {
    return top.action_run_state() == raw_value(vko_action_run_state::failed) &&
           top.action_retry() < action_retry_limit && has_runnable_leaf(top);
}

void count_retry(VKOAction& top) {
    copy_retry(top, static_cast<std::int16_t>(top.action_retry() + 1));
}
