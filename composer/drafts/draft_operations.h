// The store operations behind a composer's draft: making it when the
// composer opens, making the draft of another sender, and saving.
//
// Each runs one write transaction and commits it; a missing input or a
// failure throws from the body, so nothing is written. All three end on the
// main thread, where their complete_block runs. Create and change of sender
// hand their draft over as the main context's object
// (draft_error::cannot_create_draft when it cannot be found there).
// The save writes a copy of the composer message; once committed, the rows
// made for files added while editing lend their zguids to the live message
// on the main thread, so the next save keeps those rows and files instead of
// copying them again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Core/operations/data_operation.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/message/composer_message.h"
#include "store/shadow/local_message_info.h"

class VKOAccount;
class VKOLocalMessage;

using VKOLocalMessagePtr = std::shared_ptr<VKOLocalMessage>;

// Finishes with the main context's object of the transaction's draft.
class VKODraftHandOverOperation : public VKODataOperation<VKOLocalMessagePtr> {
  public:
    void finish(std::any result, std::exception_ptr error) override;
};

class VKODraftCreateDataOperation : public VKODraftHandOverOperation {
  public:
    std::shared_ptr<VKOComposerInfo> composer_info;
    // On the main thread, before the operation is queued: takes the text and
    // HTML of the message a reply or forward quotes, so that the quote is
    // made on the operation's queue before the store transaction rather than
    // inside it, where it would hold up every other write.
    void read_source();
    void execute() override;
    VKOLocalMessagePtr data(platform::entity::transaction& tx) override;

  private:
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> source_;
};

class VKODraftChangeSenderDataOperation : public VKODraftHandOverOperation {
  public:
    std::shared_ptr<VKOAccount> account;
    VKOLocalMessagePtr draft;
    std::shared_ptr<VKOComposerProxyMessage> composer_message;
    VKOLocalMessagePtr data(platform::entity::transaction& tx) override;
};

class VKOComposerMessageDraftUpdateDataOperation : public VKODataOperation<VKOLocalMessagePtr> {
  public:
    std::optional<VKOLocalMessageInfo> draft_info;
    // The copy to write.
    std::shared_ptr<VKOComposerProxyMessage> composer_message;
    // The message the panes edit; it receives the zguids of new rows.
    std::weak_ptr<VKOComposerProxyMessage> live_message;
    // Works the body out first, outside the transaction.
    void execute() override;
    VKOLocalMessagePtr data(platform::entity::transaction& tx) override;
    void finish(std::any result, std::exception_ptr error) override;

  private:
    std::optional<VKOPreparedDraftBody> body_;
};
