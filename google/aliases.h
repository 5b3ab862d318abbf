// Send-as aliases: the send-as addresses of each enabled Gmail account,
// listed from Gmail and merged into alias rows, with each address's Gmail
// signature imported once. Aliases are never deleted here: an address gone
// from Gmail keeps its row, name, state and signatures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/shadow/account_shadow.h"

class VKOAccount;
class VKOAlias;

class VKOAliasUtility {
  public:
    // A new alias row of `owner` for the address, with the owner's state and
    // type, and its account folder. Throws the folder's failure (the row
    // stays in the transaction).
    static std::shared_ptr<VKOAlias> create_alias(const std::string& address,
                                                  const std::shared_ptr<VKOAccount>& owner,
                                                  platform::entity::transaction& tx);

    VKOAliasUtility() = delete;
};

// Lists the aliases of every enabled Gmail account, one account after
// another. Queued by the start-up chain. No result.
class VKOAllAliasesListOperation : public VKOBaseOperation {
  public:
    void execute() override;
};

// One VKOAliasListOperation per snapshot, in order; the snapshots are the
// first dependency's result when not set. Fails with
// data_error.missing_account without any; a store step that fails skips the
// accounts after it.
class VKOMultipleAliasListOperation : public VKOBaseOperation {
  public:
    std::optional<std::vector<std::shared_ptr<VKOAccountShadow>>> account_multiple_shadow;

    void execute() override;
};

// The send-as list of one account, then its merge. A failed list request is
// logged and ends the account's run without an error; the merge failing
// (the account is gone) fails it with data_error.missing_account.
class VKOAliasListOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    void execute() override;
};

// users.settings.sendAs.list of "me" (all entries at once).
class VKOAliasListGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    platform::rest_query_ptr build_query() override;
};

// Merges the first dependency's send-as list into the store in one
// transaction. Result: whether a Gmail signature was imported. An entry that
// cannot be merged (look-up or folder failure) is logged and skipped. After
// it, the owner and each of its aliases have a signature, and use it in new
// bodies when it shows something (google/use_signature.h).
class VKOAliasListSyncDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    bool data(platform::entity::transaction& tx) override;
};
