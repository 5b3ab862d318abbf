// Address rows from header values. One VKOAddress row stands for one pair of
// address and display name, found by the key unique_address_id makes.
#pragma once

#include <string>
#include <string_view>

class VKOAddressUtility {
  public:
    // The lower-cased mail and name, each trimmed of blanks (spaces, tabs and
    // other space separators; not line breaks), joined by "_".
    static std::string unique_address_id(std::string_view mail, std::string_view name);
};
