// Which stored actions are still pending and will be retried: not marked
// no-run, neither done nor cancelled, retryable, and retried fewer than five
// times. Such an action keeps its thread and messages in the store (a draft
// deleted locally waits for it) and hides the thread from the folders it
// takes it out of.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class VKOAction;
class VKOMessage;
class VKOThread;

// The tries of a command, counted on its top-level row.
inline constexpr std::int16_t action_retry_limit = 5;

bool is_retryable_pending(const VKOAction& action);
// The pending actions still to be carried out on the thread (or message,
// a local draft's own uploads, sends and deletes included): an action that
// settled it already is no longer pending for it.
std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOThread& thread);
std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOMessage& message);

// Whether the action is done with the target: Gmail applied it in a run
// that failed for other targets, so a retry leaves it out.
bool has_settled(const VKOAction& action, const VKOThread& thread);
bool has_settled(const VKOAction& action, const VKOMessage& message);

// Whether a failed top-level row may still run: tried fewer than five times
// and holding a leaf (a sub-action at any depth, or the row itself when it
// has none) that is retryable and still to run. The retry pass picks by it
// and the clean-up keeps what it answers true for.
bool may_still_run(const VKOAction& top);

// One more try of a top-level row: its count rises and every row under it
// takes the same count, so that a sub-action judges "will not be retried"
// by the count of the command it belongs to.
void count_retry(VKOAction& top);
