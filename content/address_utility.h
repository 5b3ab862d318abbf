// Address rows from header values. One VKOAddress row stands for one pair of
// address and display name, found by the key unique_address_id makes.
//
// Header values come from received mail: besides "Name <mail>" and a bare
// address they may carry RFC 2047 encoded display names, quoted names with
// commas, comments and groups. None of them may crash or mis-file an
// address; whatever is left after the rules becomes the stored mail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/model/enums.h"

namespace platform::entity {
class transaction;
}

class VKOAddress;
class VKOMessage;

using VKOAddressList = std::vector<std::shared_ptr<VKOAddress>>;

class VKOAddressUtility {
  public:
    // The lower-cased mail and name, each trimmed of blanks (spaces, tabs and
    // other space separators; not line breaks), joined by "_".
    static std::string unique_address_id(std::string_view mail, std::string_view name);
    // The first row with that key; throws the store's fetch error.
    static std::shared_ptr<VKOAddress> find_address(const std::string& key,
                                                    platform::entity::transaction& tx);
    // First word and the rest; a name without a space is all last name.
    static std::pair<std::string, std::string> split_full_name(std::string_view full_name);
    // The row for the pair, created when missing; none for an empty mail.
    static std::shared_ptr<VKOAddress> find_or_create_address(std::string_view mail,
                                                              std::string_view name,
                                                              platform::entity::transaction& tx);
    // The row of one "name <mail>" value; none when nothing is left to store.
    static std::shared_ptr<VKOAddress> parse_address(std::string_view value,
                                                     platform::entity::transaction& tx);
    // The rows of a comma-separated value in header order; a piece that gives
    // no row is logged ("nil addr for ") and skipped.
    static VKOAddressList parse_address_list(std::string_view value,
                                             platform::entity::transaction& tx);
    // The full name, else the mail, else "Unknown"; "" without a row.
    static std::string display_name(const VKOAddress* address, bool escape);
    // One recipient set of the message; the sender, subject and date give none.
    static VKOAddressList addresses_of_type(const VKOMessage& message, recipient_type type);
};
