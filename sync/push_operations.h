// Push on this platform is the IMAP IDLE watch: registering an account's
// push makes it one the IDLE supervisor watches, removing it makes the
// supervisor drop the watch. No remote push service is involved, so the
// registration completes in the store at once.
#pragma once

#include <memory>
#include <string>

#include "Core/operations/data_operation.h"

class VKOAccountShadow;

// Needs: `account_shadow` of a stored account (else missing_account), its
// push_state the request: p_add (or p_done) registers and stores p_done;
// p_remove (or p_none) stores p_none. Produces true.
class VKOPushAccountOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::string folder_id = "INBOX";

    bool data(platform::entity::transaction& tx) override;
};
