// The folder list: each enabled account's Gmail labels, merged into its
// folder rows, then (unless told not to) the counters of its standard
// folders and of the all-accounts folders.
//
// Accounts are listed one at a time, in account order. One account's failure
// (its label list, its merge or its counters) does not keep the next account
// from being listed and stored; as with every step, the error is still
// copied to the ancestors, so the all-accounts operation ends with the last
// failure's error and without a result.
#pragma once

#include <memory>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/shadow/account_shadow.h"
#include "sync/folder_unroll.h"

// Needs nothing. Produces the per-account merge results, in account order.
class VKOListMultipleFoldersOperation : public VKOBaseOperation {
  public:
    bool calculate_counters = true;

    void execute() override;
};

// Input: the account snapshots (else data_error.missing_account).
class VKOListMultipleFoldersConnOperation : public VKOBaseOperation {
  public:
    bool calculate_counters = true;

    void execute() override;
};

class VKOUnrollEnabledAccountMultipleFoldersDataOperation
    : public VKODataOperation<VKOAccountShadowList> {
  public:
    VKOAccountShadowList data(platform::entity::transaction& tx) override;
};

// Needs: `account_shadow`. Produces whether the merge changed a folder.
// Fails with the label list's error (nothing written), the merge's
// data_error.missing_account (account gone), or the counters' error (after
// the merge was stored).
class VKOListFoldersConnOperation : public VKOOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    bool calculate_counters = true;

    void execute() override;
};

// users.labels.list of the base's account.
class VKOListFoldersGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    platform::rest_query_ptr build_query() override;
};

// Input: the users.labels.list answer. Merges it into the account's folders.
class VKOListFoldersDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    platform::rest_object_ptr response;

    bool data(platform::entity::transaction& tx) override;
};
