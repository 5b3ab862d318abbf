// Opening threads: each opened thread has the opening counted on its
// messages, loses its unread flag at once and gets an ordinary mark_as_read
// action, so that Gmail hears of it through the usual road; the contacts of
// the message the thread shows gain the open rank. The action itself sends
// no Gmail request.
#pragma once

#include <memory>
#include <optional>

#include "actions/action_engine.h"
#include "content/import_hooks.h"

class VKOFolderShadow;
class VKOMessageShadow;
class VKOThreadShadow;

// Raises the rank of the contacts of one message: `message_shadow`, else the
// message `thread_shadow` shows in the folder the command was given in (kept
// on the action row, chosen on the main thread). Fails with
// data_error::missing_message when that message cannot be found, unless
// `require_message` is cleared: then it is logged and skipped.
class VKOActionRankContactsDataOperation : public VKODataOperation<std::monostate>,
                                           public VKOActionGenericOperationProtocol {
  public:
    std::shared_ptr<VKOMessageShadow> message_shadow;
    std::shared_ptr<VKOThreadShadow> thread_shadow;
    contact_rank rank_mode = contact_rank::rank_sent;
    bool require_message = true;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Counts the opening of one thread and clears its unread flag. Result: true
// when it changed the thread's messages (the thread was unread). Fails with
// data_error::missing_thread when the thread is gone. The mark_as_read
// request leaves only once this step's changes are committed, and only when
// the thread still lies in the unread folder then.
class VKOInterfaceOpenMessageDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOThreadShadow> thread;

    bool data(platform::entity::transaction& tx) override;
};

// Records the outcome of the open-message action.
class VKOInterfaceOpenMessageCompleteDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

class VKOActionOpenMessageOperation : public VKOActionGenericOperation {
  public:
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};

// Registers the open-message action with the run engine; called once at
// start-up.
void register_open_message_operation();
