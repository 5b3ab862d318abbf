// Push on this platform is the IMAP IDLE watch: registering an account's
// push makes it one the IDLE supervisor watches, removing it makes the
// supervisor drop the watch. No remote push service is involved, so the
// registration completes in the store at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/config/environment.h"
#include "Core/operations/data_operation.h"

class VKOAccountShadow;
class VKOApnToken;
class VKOThread;

// Needs: `account_shadow` of a stored account (else missing_account), its
// push_state the request: p_add (or p_done) registers and stores p_done;
// p_remove (or p_none) stores p_none. Produces true. May run twice.
class VKOPushAccountOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string folder_id = "INBOX";

    bool data(platform::entity::transaction& tx) override;
};

// A registration pass over every enabled Gmail account, one after another,
// each with the push state it has stored: a registration that an earlier run
// requested but never completed completes here, and nothing else changes.
// One account's failure neither stops the next nor fails the pass. No result.
class VKOPushMultipleAccountOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> folder_id = "INBOX";

    void execute() override;
};

// The stored row of a push token in an environment, made when missing.
// Fails with generic_error.missing_environment or missing_apn_token.
class VKOApnTokenDataOperation : public VKODataOperation<std::shared_ptr<VKOApnToken>> {
  public:
    std::optional<std::string> token_string;
    std::optional<VKOEnvironment> evnironment;

    std::shared_ptr<VKOApnToken> data(platform::entity::transaction& tx) override;
};

// The thread of the message a push names: the account by `account_mail`
// (else data_error.missing_account), its message by Gmail id `message_id`
// (else missing_message), and that message's thread (else missing_thread).
class VKOMessageFromPushDataOperation : public VKODataOperation<std::shared_ptr<VKOThread>> {
  public:
    std::optional<std::string> thread_id;
    std::optional<std::string> message_id;
    std::optional<std::string> account_mail;

    std::shared_ptr<VKOThread> data(platform::entity::transaction& tx) override;
};
