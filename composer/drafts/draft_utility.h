// The local draft behind a composer: made when a composer opens (by type:
// sender, recipients, subject, thread, Message-ID, body and attachments),
// made anew for another sender, and found again by its zguid. Everything runs
// inside the caller's write transaction (the last argument), reads that
// transaction's rows and commits nothing; failures are thrown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "composer/message/composer_message.h"

namespace platform::entity {
class transaction;
}
class VKOAccount;
class VKOAttachment;
class VKOFolder;
class VKOLocalAttachment;
class VKOLocalMessage;
class VKOLocalMessageInfo;
class VKOMessage;

class VKODraftUtility {
  public:
    using transaction = platform::entity::transaction;

    static std::shared_ptr<VKOLocalMessage> create_draft(VKOComposerInfo& info, transaction& tx);
    // The new draft of another sender: it lies in the Drafts folder of the
    // sender's owning account and receives the composer's content.
    static std::shared_ptr<VKOLocalMessage> create_sender_draft(
        const std::shared_ptr<VKOAccount>& sender, const std::shared_ptr<VKOLocalMessage>& draft,
        VKOComposerProxyMessage& composer_message, transaction& tx);
    static std::shared_ptr<VKOLocalMessage> fetch_draft(const VKOLocalMessageInfo& info,
                                                        transaction& tx);
    // Every type but editor.
    static std::shared_ptr<VKOLocalMessage> fill_draft(VKOComposerInfo& info, transaction& tx);
    // A synced message opened for editing becomes a local draft and the
    // stored message goes. data_error::missing_attachment, with nothing
    // changed, when a file of the message is not on disk.
    static std::shared_ptr<VKOLocalMessage> migrate_internal_attachments(
        const std::shared_ptr<VKOMessage>& message, transaction& tx);
    // Rows for the composer's files; each attachment receives its row's zguid.
    static std::vector<std::shared_ptr<VKOLocalAttachment>> create_local_attachments(
        std::vector<VKOComposerAttachment>& attachments,
        const std::shared_ptr<VKOLocalMessage>& draft, transaction& tx);

    // The sending account or alias, or none.
    static std::shared_ptr<VKOAccount> choose_sender(
        composer_type type, const std::vector<std::shared_ptr<VKOAccount>>& candidates,
        const std::shared_ptr<VKOFolder>& selected_folder,
        const std::shared_ptr<VKOMessage>& reply_message);
    static std::string draft_subject(composer_type type,
                                     const std::shared_ptr<VKOMessage>& reply_message);
};
