// Unrolling a request for a folder or a folder type into the concrete
// folders to work on: one snapshot per real folder of a real, enabled Gmail
// account, in account order. Also the small look-ups that share its rules.
//
// The operations only read; what leaves them are snapshots. A folder or
// account handed in by the creator comes from another context and is
// fetched again inside the transaction before it is used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/folder_shadow.h"

using VKOFolderShadowList = std::vector<std::shared_ptr<VKOFolderShadow>>;
using VKOAccountShadowList = std::vector<std::shared_ptr<VKOAccountShadow>>;

// The transaction's own copy of a row from another context; none when it is
// gone (or none was given).
template <class T>
std::shared_ptr<T> existing_in(platform::entity::transaction& tx, const std::shared_ptr<T>& row) {
    if (!row) return nullptr;
    auto found = tx.object_with_id(row->entity(), row->row_id());
    return found ? std::static_pointer_cast<T>(found) : nullptr;
}

class VKOFolderUnroll {
  public:
    // Not aliases, not the all-accounts entry, enabled, and not refused by
    // Gmail at sign-in; by `order`.
    static std::vector<std::shared_ptr<VKOAccount>> enabled_accounts(
        platform::entity::transaction& tx);
    static VKOAccountShadowList enabled_account_shadows(platform::entity::transaction& tx);

    // The folders of one type in one account, or in every enabled account
    // when none is given, it is gone, or it is the all-accounts entry. A
    // disabled account gives none ("unroll_folders_type disabled account").
    static VKOFolderShadowList unroll_folders_type(folder_type type,
                                                   const std::shared_ptr<VKOAccount>& account,
                                                   platform::entity::transaction& tx);
    // One folder; a folder of the all-accounts entry stands for the folder of
    // its type in every enabled account. Throws missing_folder for a folder
    // that is gone or has no account.
    static VKOFolderShadowList unroll_folders(const std::shared_ptr<VKOFolder>& folder,
                                              platform::entity::transaction& tx);
    // Each account's folder of the type, accounts without one (or whose
    // sign-in Gmail refused) skipped. The first snapshot that cannot be made
    // throws.
    static VKOFolderShadowList unroll_type_in_accounts(
        const std::vector<std::shared_ptr<VKOAccount>>& accounts, folder_type type);
    // As unroll_folders, for the folder-cleaning actions: a folder of the
    // all-accounts entry is matched by its raw stored type, whatever it is,
    // and the accounts' states are not looked at.
    static VKOFolderShadowList unroll_folder(const std::shared_ptr<VKOFolder>& folder,
                                             platform::entity::transaction& tx);
    static std::vector<std::shared_ptr<VKOFolder>> same_type_folders(
        const std::vector<std::shared_ptr<VKOAccount>>& accounts, const VKOFolder& folder);

    // The account's folder of each type (or its label id), in the order of
    // the types; missing ones, and folders without a label id, are skipped.
    static std::vector<std::string> label_ids_of_types(const std::vector<folder_type>& types,
                                                       const VKOAccount& account);
    static std::vector<std::shared_ptr<VKOFolder>> folders_of_types(
        const std::vector<folder_type>& types, const VKOAccount& account);

    VKOFolderUnroll() = delete;
};

// Needs: `folder_typez` (with or without `folder_type_account`) or `folder`;
// the type wins when both are set, neither gives the empty list. Produces
// the list of snapshots. Reads only; may run twice. Fails with missing_folder
// or the snapshot's missing_account / missing_identifier.
class VKOUnrollFolderMultipleUtilityOperation : public VKODataOperation<VKOFolderShadowList> {
  public:
    std::optional<folder_type> folder_typez;
    std::shared_ptr<VKOAccount> folder_type_account;
    std::shared_ptr<VKOFolder> folder;

    VKOFolderShadowList data(platform::entity::transaction& tx) override;
};

// Needs: `folder`. Produces its snapshots (see VKOFolderUnroll::unroll_folder).
class VKOUnrollFolderUtilityOperation : public VKODataOperation<VKOFolderShadowList> {
  public:
    std::shared_ptr<VKOFolder> folder;

    VKOFolderShadowList data(platform::entity::transaction& tx) override;
};
