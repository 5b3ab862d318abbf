// The folder look-ups of an account that the store itself needs (the
// thread-list index, the list predicate). VKOAccountUtility in google/ offers
// them together with the other account look-ups.
#pragma once

#include <memory>
#include <string_view>

#include "store/model/enums.h"

class VKOAccount;
class VKOFolder;

class VKOAccountFolderUtility {
  public:
    // The first folder of the account with that type, in the order the folder
    // set yields them; none when there is none. An account with no folders yet
    // logs "missing folders".
    static std::shared_ptr<VKOFolder> folder_of_type(const VKOAccount& account, folder_type type);
    // The same by exact, case-sensitive path.
    static std::shared_ptr<VKOFolder> folder_with_path(const VKOAccount& account,
                                                       std::string_view path);
};
