// Sending a saved draft: the send action announces the send, waits the send
// delay (the user may still cancel; nothing has reached Gmail yet), uploads
// the draft's current MIME form into its Gmail draft, has Gmail send that
// draft, ranks the contacts of the message replied to, remembers the sender
// and removes the local draft, then refreshes Inbox and Drafts.
//
// Three notifications on the default notification centre follow a send, in
// this order whatever happens: START_SEND_DELAY_MAIL_NOTY when it starts,
// START_SENDING_MAIL_NOTY when the delay ends, END_SENDING_MAIL_NOTY after
// the Gmail send step and again after the last bookkeeping step. They are
// delivered on the thread that posts them, never the main thread; the object
// is the action snapshot, also given under the user-info key "action".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "actions/action_engine.h"

inline constexpr std::string_view START_SEND_DELAY_MAIL_NOTY = "START_SEND_DELAY_MAIL_NOTY";
inline constexpr std::string_view START_SENDING_MAIL_NOTY = "START_SENDING_MAIL_NOTY";
inline constexpr std::string_view END_SENDING_MAIL_NOTY = "END_SENDING_MAIL_NOTY";

// The user-info key of the action snapshot in the send notifications.
inline constexpr std::string_view send_notification_action_key = "action";

class VKOActionSendDraftOperation : public VKOActionGenericOperation {
  public:
    // The time the user has to cancel, on the dispatch clock.
    std::int64_t send_delay_seconds = 5;

    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;

    static void post_sending_ended(const std::shared_ptr<VKOActionShadow>& shadow);
};

// Posts one of the three names with the snapshot.
void post_send_notification(std::string_view name, const std::shared_ptr<VKOActionShadow>& shadow);

// Registers the draft actions and the send with the run engine; called once
// at start-up.
void register_draft_action_operations();
