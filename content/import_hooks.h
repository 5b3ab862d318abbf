// What message import asks of subsystems above it: the new-mail notification
// of synchronisation and the contact ranking of the contacts subsystem. They
// are plugged in at start-up; until then import notifies and ranks nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::entity {
class transaction;
}

class VKOMessage;

// The ranking events of contacts; the raw value is the event's rank delta.
enum class contact_rank : std::int32_t {
    rank_trash = -1,
    rank_open = 1,
    rank_star = 5,
    rank_sent = 10
};

constexpr std::int32_t raw_value(contact_rank event) {
    return static_cast<std::int32_t>(event);
}

// None for a number that is no event's delta.
std::optional<contact_rank> contact_rank_from_raw(std::int32_t raw);

// The values a new-mail notification shows, read inside the import's
// transaction so that the notifier can hop to the main queue with them.
struct VKONewMessageInfo {
    std::string zguid;
    std::string sender;
    std::string subject;
    std::string snippet;
    std::string account_mail;
    std::int16_t push_state = 0;
};

class VKOImportHooks {
  public:
    // Returns at once; shows the notification from the main queue.
    using new_message_notifier = std::function<void(const VKONewMessageInfo&)>;
    // Applies the ranking event to the contacts of the message inside the
    // transaction; may throw the contact look-up's error.
    using contact_ranker =
        std::function<void(VKOMessage&, contact_rank, platform::entity::transaction&)>;

    static void set_new_message_notifier(new_message_notifier f);
    static void set_contact_ranker(contact_ranker f);

    static void notify_new_message(const VKONewMessageInfo& info);
    static void rank_contacts(VKOMessage& message, contact_rank event,
                              platform::entity::transaction& tx);
};
