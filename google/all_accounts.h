// The "All Accounts" entry: an account row of type `all` whose folders, one
// per shared folder type, stand for the same folder of every enabled account.
// Its rows hold no mail of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Core/operations/data_operation.h"
#include "store/model/enums.h"

class VKOAccount;

struct VKOAllAccountFolder {
    folder_type type;
    std::string_view path;
    bool visible;  // folder_visible is written only for these
};

// In the order the folders are looked up and created.
inline constexpr std::array<VKOAllAccountFolder, 13> all_account_folders{{
    {folder_type::inbox, "Inbox", true},
    {folder_type::starred, "Starred", true},
    {folder_type::draft, "Draft", true},
    {folder_type::sent, "Sent", true},
    {folder_type::spam, "Spam", true},
    {folder_type::trash, "Trash", true},
    {folder_type::important, "Important", false},
    {folder_type::promotions, "Promotions", false},
    {folder_type::forums, "Forums", false},
    {folder_type::personal, "Personal", false},
    {folder_type::updates, "Updates", false},
    {folder_type::social, "Social", false},
    {folder_type::all_mail, "ALL MAIL", true},
}};

// Run at every start, before the entry's visibility is decided: finds or
// creates the entry, names it and its folders in the current language and
// recreates any missing folder. Never deletes a folder or changes its path,
// type, label id or visibility; running it again changes only names. Result:
// the entry's row (detached once the transaction has ended). Fails with the
// fetch's error.
class VKOAllAccountCreateOperation : public VKODataOperation<std::shared_ptr<VKOAccount>> {
  public:
    std::shared_ptr<VKOAccount> data(platform::entity::transaction& tx) override;
};
