/*
 * Builds the snapshots of messages and composer drafts. A draft is first taken as a message by the
 * base constructor, which checks its identifiers and copies its account and thread; the derived
 * constructor then adds the sender, the composer choices and, if there is one, a snapshot of the
 * message replied to. Each check throws at once, so their order decides which error a caller sees.
 */
#include "store/shadow/message_shadow.h"

#include "Core/error/errors.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"

namespace {

// A draft is checked for its sender before it is taken as a message.
const std::shared_ptr<VKOLocalMessage>& with_sender(const std::shared_ptr<VKOLocalMessage>& row) {
    // Called from the base initializer, because a check in the derived constructor's body would
    // run after the message checks and their errors would win.
    if (!row->sender()) throw VKOError(draft_error::missing_sender);
    return row;
}

}  // namespace

VKOMessageShadow::VKOMessageShadow(const std::shared_ptr<VKOMessage>& row)
    : zguid(row->zguid().value_or("")), message(row) {
    auto message_id = row->gmailMessageId();
    if (!message_id) throw VKOError(data_error::missing_messageid);
    gmail_message_id = *message_id;
    auto owner = row->account();
    if (!owner) throw VKOError(data_error::missing_account);
    auto parent = row->thread();
    if (!parent) throw VKOError(data_error::missing_thread);
    account = std::make_shared<VKOAccountShadow>(owner);
    thread = std::make_shared<VKOThreadShadow>(parent);
}

std::string VKOMessageShadow::description() const {
    return "VKOMessageShadow zguid=" + zguid + " message=" + gmail_message_id +
           " thread=" + thread->gmail_thread_id;
}

VKOLocalMessageShadow::VKOLocalMessageShadow(const std::shared_ptr<VKOLocalMessage>& row)
    : VKOMessageShadow(with_sender(row)), local_message(row) {
    sender_shadow = std::make_shared<VKOAccountShadow>(row->sender());
    subject = row->subject().value_or(platform::localized("No Subject"));
    if (auto reply = row->replyMessage()) {
        // Taken as a plain message, so the reply's own reply is not followed.
        reply_message_shadow = std::make_shared<VKOMessageShadow>(reply);
    }
    c_type = stored_composer_type(row->composerType());
    c_style = stored_composer_style(row->composerStyle());
    send_archive = static_cast<std::int16_t>(row->sendAndArchive());
    gmail_draft_id = row->draft_gmailMessageId().value_or("");
    if (auto id = row->messageId()) rfc_message_id = id->messageId().value_or("");
    local_editing_draft = static_cast<std::int16_t>(row->local_editing_draft());
}

std::string VKOLocalMessageShadow::description() const {
    return "VKOLocalMessageShadow zguid=" + zguid + " message=" + gmail_message_id +
           " draft=" + gmail_draft_id + " sender=" + sender_shadow->mail;
}
