// Which stored actions are still pending and will be retried: not marked
// no-run, neither done nor cancelled, retryable, and retried fewer than five
// times. Such an action keeps its thread and messages in the store (a draft
// deleted locally waits for it) and hides the thread from the folders it
// takes it out of.
#pragma once

#include <memory>
#include <vector>

class VKOAction;
class VKOMessage;
class VKOThread;

bool is_retryable_pending(const VKOAction& action);
std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOThread& thread);
std::vector<std::shared_ptr<VKOAction>> retryable_pending_actions(const VKOMessage& message);
