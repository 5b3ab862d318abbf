// The recipients of a new draft (the sender's own address as From; for a
// reply the people of the message replied to, without the sender's own
// addresses) and the action row of a draft command. Both run inside the
// caller's write transaction. The action row is made where the other action
// rows are made (kova_actions); the recipients here (kova_composer).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "store/model/enums.h"

namespace platform::entity {
class transaction;
}
class VKOAccount;
class VKOAction;
class VKOAddress;
class VKOFolder;
class VKOLocalMessageInfo;
class VKOMessage;

using VKOAddressRows = std::vector<std::shared_ptr<VKOAddress>>;

struct VKOFilledRecipients {
    std::shared_ptr<VKOAddress> from;
    std::optional<VKOAddressRows> to, cc, bcc;
};

class VKODraftRecipientUtility {
  public:
    // Throws the address look-up's errors.
    static VKOFilledRecipients fill_recipients(composer_type type,
                                               const std::shared_ptr<VKOAccount>& sender,
                                               const std::shared_ptr<VKOMessage>& reply_message,
                                               platform::entity::transaction& tx);
    static VKOAddressRows to_recipients(composer_type type, const VKOAccount& sender,
                                        const std::shared_ptr<VKOMessage>& reply_message);
    static VKOAddressRows cc_recipients(composer_type type, const VKOAccount& sender,
                                        const std::shared_ptr<VKOMessage>& reply_message);
    static VKOAddressRows bcc_recipients(const std::shared_ptr<VKOMessage>& reply_message);

    // The row of a draft command; for a send that also archives (and may),
    // a group row holding the send row and the archive rows of the draft's
    // thread. Throws draft_error::missing_draft when the draft is not stored.
    static std::shared_ptr<VKOAction> create_send_draft_action(
        const VKOLocalMessageInfo& info, vko_action_type type,
        const std::shared_ptr<VKOFolder>& current_folder, platform::entity::transaction& tx);
};
