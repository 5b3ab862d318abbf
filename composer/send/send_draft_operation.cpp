#include "composer/send/send_draft_operation.h"

#include <mutex>
#include <utility>

#include "Core/operations/delay_operation.h"
#include "actions/action_open_message_operation.h"
#include "composer/drafts/draft_gmail_operations.h"
#include "platform/foundation/notification_center.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/message_shadow.h"

namespace {

// A send that ran before (its answer may have been lost after Gmail sent).
bool ran_before(const VKOActionShadow& shadow) {
    return shadow.act_retry > 0 ||
           shadow.act_run_state != ::raw_value(vko_action_run_state::created);
}

// Keeps the notices of one send in their order. A cancel ends the steps
// still waiting last first, so an end of sending may be reported before the
// delay's end: it is then held back until the delay's end has been posted.
class send_notices {
  public:
    explicit send_notices(std::shared_ptr<VKOActionShadow> shadow) : shadow_(std::move(shadow)) {}

    void delay_ended() {
        int held = 0;
        {
            std::lock_guard lock(mutex_);
            delay_ended_ = true;
            held = std::exchange(held_ends_, 0);
        }
        post_send_notification(START_SENDING_MAIL_NOTY, shadow_);
        while (held-- > 0) VKOActionSendDraftOperation::post_sending_ended(shadow_);
    }
    void sending_ended() {
        {
            std::lock_guard lock(mutex_);
            if (!delay_ended_) {
                ++held_ends_;
                return;
            }
        }
        VKOActionSendDraftOperation::post_sending_ended(shadow_);
    }

  private:
    const std::shared_ptr<VKOActionShadow> shadow_;
    std::mutex mutex_;
    bool delay_ended_ = false;
    int held_ends_ = 0;
};

}  // namespace

void post_send_notification(std::string_view name, const std::shared_ptr<VKOActionShadow>& shadow) {
    platform::notification_center::default_center().post(
        name, shadow.get(), {{std::string(send_notification_action_key), shadow}});
}

void VKOActionSendDraftOperation::post_sending_ended(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    post_send_notification(END_SENDING_MAIL_NOTY, shadow);
}

void VKOActionSendDraftOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    auto draft = shadow->draft_shadow;
    if (!draft) throw VKOError(draft_error::missing_draft);
    post_send_notification(START_SEND_DELAY_MAIL_NOTY, shadow);

    auto progress = std::make_shared<VKOSendProgress>();
    auto notices = std::make_shared<send_notices>(shadow);
    auto ended = [notices](const std::shared_ptr<VKOBaseOperation>&) { notices->sending_ended(); };
    VKOOperationList steps;

    auto delay = std::make_shared<VKODelayOperation>();
    delay->seconds = send_delay_seconds;
    delay->set_complete_block(
        [notices](const std::shared_ptr<VKOBaseOperation>&) { notices->delay_ended(); });
    steps.push_back(delay);

    if (ran_before(*shadow)) {
        auto find = std::make_shared<VKOFindSentDraftGmailOperation>();
        find->account_shadow = draft->account;
        find->draft = draft;
        find->send_progress = progress;
        steps.push_back(find);
    }

    auto upload = std::make_shared<VKOActionDraftCRUDOperation>();
    upload->action_shadow = shadow;
    upload->act_force_type = vko_action_type::update_draft;
    upload->end_of_chain = false;
    upload->send_progress = progress;
    steps.push_back(upload);

    auto send = std::make_shared<VKOSendDraftGmailOperation>();
    send->account_shadow = draft->account;
    send->draft = draft;
    send->send_progress = progress;
    send->set_complete_block(ended);
    steps.push_back(send);

    if (draft->reply_message_shadow) {
        auto rank = std::make_shared<VKOActionRankContactsDataOperation>();
        rank->message_shadow = draft->reply_message_shadow;
        rank->rank_mode = contact_rank::rank_sent;
        // The message is out already: a replied-to message deleted meanwhile
        // must not fail the send, whose retry would send it again.
        rank->require_message = false;
        steps.push_back(rank);
    }

    auto after = std::make_shared<VKOAfterSendDataOperation>();
    after->action_shadow = shadow;
    after->draft = draft;
    after->set_complete_block(ended);
    steps.push_back(after);

    steps.push_back(draft_folder_refresh(draft, folder_type::inbox));
    steps.push_back(draft_folder_refresh(draft, folder_type::draft));
    run_children(steps, chain_mode::op_class, typeid(VKOAfterSendDataOperation));
}

void register_draft_action_operations() {
    for (auto type : {vko_action_type::find_draft, vko_action_type::get_draft,
                      vko_action_type::update_draft, vko_action_type::delete_draft})
        VKOActionOperationTable::register_operation(
            type, [] { return std::make_shared<VKOActionDraftCRUDOperation>(); });
    VKOActionOperationTable::register_operation(vko_action_type::send_draft, [] {
        return std::make_shared<VKOActionSendDraftOperation>();
    });
}
