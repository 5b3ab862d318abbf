// Contact rows and their ranking. Every contact row is created through
// update_contact, one per address and person; a rank grows when the user
// stars, opens or writes to mail of that address and shrinks when unread
// mail from it is trashed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/operations/data_operation.h"
#include "content/import_hooks.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/shadow/folder_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"

using VKOContactList = std::vector<std::shared_ptr<VKOContact>>;

// Where a row came from: `provider` and `addressType` are written together.
inline constexpr const char* kContactProviderSystem = "Contacts";
inline constexpr const char* kContactProviderRanking = "App";
inline constexpr const char* kContactProviderComposer = "app";
inline constexpr std::int16_t kContactTypeApp = 0;
inline constexpr std::int16_t kContactTypeSystem = 1;
inline constexpr std::int16_t kContactTypeGoogle = 2;

// Every call runs inside the caller's write transaction and passes the store's
// errors on.
class VKOContactUtility {
  public:
    // The normalised address, "_", the full name trimmed and lower-cased.
    static std::string unique_contact_id(std::string_view address, std::string_view full_name);
    // First and last name each trimmed, joined by one blank; "" when both are.
    static std::string full_name(std::string_view first_name, std::string_view last_name);
    static std::shared_ptr<VKOContact> contact_with_unique_id(const std::string& key,
                                                              platform::entity::transaction& tx);

    struct contact_fields {
        std::string address;
        std::string first_name;
        std::string last_name;
        std::string identifier;
        std::string provider;
        std::int16_t address_type = kContactTypeApp;
        std::string photo_link;
        bool create = true;
        bool skip_existing = false;
    };
    // Finds the contact of the address and person, or creates it when
    // `create` is set. A found row only takes the provider, the address type
    // and a photo link when it has none; its names and rank stay. Returns the
    // created row, the found one unless `skip_existing`, else none; none and
    // no write for an address without "@".
    static std::shared_ptr<VKOContact> update_contact(const contact_fields& fields,
                                                      platform::entity::transaction& tx);

    // Adds the event's delta to every contact of each address, in order (an
    // address listed twice is raised twice); creates a missing contact
    // unless the event is a trash. Ranks stop at the 32-bit limits.
    static VKOContactList rank_addresses(const std::vector<std::shared_ptr<VKOAddress>>& addresses,
                                         contact_rank event, platform::entity::transaction& tx);
    // The event as it happened to a message: the sender for trash, open and
    // star (trash only of unopened mail, open only the first time), every
    // recipient for a sent message. Marks the thread changed when a rank
    // changed.
    static VKOContactList rank_contacts(VKOMessage& message, contact_rank event,
                                        platform::entity::transaction& tx);

    // "Full Name <mail>", "<mail>" without a name; trimmed.
    static std::string display_name(const VKOContact& contact);

    // rank + delta, held within the 32-bit range.
    static std::int32_t add_rank(std::int32_t rank, std::int32_t delta);
};

// Needs: `message_shadow`, or `thread_shadow` and the folder selected when the
// caller queued it (`folder_shadow`, taken on the main thread). Produces: the
// contacts whose rank changed. Fails with data_error.missing_message when no
// message can be found, before changing anything. Running it twice ranks
// twice.
class VKOContactRankDataOperation : public VKODataOperation<VKOContactList> {
  public:
    std::shared_ptr<VKOMessageShadow> message_shadow;
    std::shared_ptr<VKOThreadShadow> thread_shadow;
    contact_rank rank_mode = contact_rank::rank_sent;
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    VKOContactList data(platform::entity::transaction& tx) override;
};

// Needs: `mail`. Produces: the photo links of every contact whose mail equals
// `mail` in lower case (not trimmed), in fetch order, empty ones included.
// Fails with operation_error.invalid_input without an address.
class VKOPhotoLinkDataOperation : public VKODataOperation<std::vector<std::string>> {
  public:
    std::optional<std::string> mail;
    // The account the caller works for; the look-up does not use it.
    std::optional<std::string> account_mail;

    std::vector<std::string> data(platform::entity::transaction& tx) override;
};
