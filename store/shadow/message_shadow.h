// Snapshots: plain reference-counted copies of what background work needs of
// a row (identifiers, texts, flags) and of the rows it depends on, taken from
// one entity inside a store transaction so that the work can cross queues.
// Each keeps the row it was taken from; that reference is only followed
// inside a store transaction. A constructor either fills every field or
// throws the VKOError of the first missing identifier (the error of a nested
// snapshot passes through unchanged), logging nothing and changing no row.
// Descriptions carry identifiers only, never a credential.
//
// This header: the snapshot of a message, and of a draft of the composer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/model/enums.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/thread_shadow.h"

class VKOMessage;
class VKOLocalMessage;

class VKOMessageShadow {
  public:
    // Also for drafts and temporary messages. Throws
    // data_error::missing_messageid, missing_account, missing_thread, then
    // the thread snapshot's errors.
    explicit VKOMessageShadow(const std::shared_ptr<VKOMessage>& row);
    virtual ~VKOMessageShadow() = default;

    std::string zguid;
    std::shared_ptr<VKOMessage> message;
    std::string gmail_message_id;
    std::shared_ptr<VKOAccountShadow> account;
    std::shared_ptr<VKOThreadShadow> thread;

    virtual std::string description() const;
};

class VKOLocalMessageShadow : public VKOMessageShadow {
  public:
    // Throws draft_error::missing_sender, then the errors of the message
    // snapshot of the draft itself, then those of the reply message's.
    explicit VKOLocalMessageShadow(const std::shared_ptr<VKOLocalMessage>& row);

    std::shared_ptr<VKOLocalMessage> local_message;
    std::shared_ptr<VKOAccountShadow> sender_shadow;
    std::string subject;
    std::shared_ptr<VKOMessageShadow> reply_message_shadow;  // null without a reply message
    composer_type c_type = composer_type::new_;
    composer_style c_style = composer_style::html;
    std::int16_t send_archive = 0;
    std::string gmail_draft_id;
    std::string rfc_message_id;
    std::int16_t local_editing_draft = 0;
    // Send options; an action snapshot overwrites the first two from its row.
    std::int16_t include_attachments = 1;
    std::int16_t delete_local = 0;
    std::int16_t save_online = 1;

    std::string description() const override;
};
