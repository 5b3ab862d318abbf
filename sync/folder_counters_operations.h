// Gmail's four counters of a label (messages and threads, total and
// unread) onto the folder rows: the standard folders of one account in one
// batch of users.labels.get, and the folders of the all-accounts entry as
// sums over the enabled accounts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Core/operations/data_operation.h"
#include "google/query_service_operation.h"
#include "store/model/enums.h"
#include "store/shadow/account_shadow.h"

class VKOFolder;

// The first folder of the list with exactly that label id.
std::shared_ptr<VKOFolder> find_folder_by_label_id(
    const std::vector<std::shared_ptr<VKOFolder>>& folders, const std::string& label_id);

// Needs: `account_shadow`. Runs: the label ids of the standard folders (or of
// `folder_types`), one batch of users.labels.get, the write-back, the
// all-accounts sums, one after another. Fails with the first failing step's
// error: missing_account, gmail_error.no_query (no folder to ask for), the
// REST error, or the first failed entry of the batch (then nothing of this
// account is written). May run again at any time.
class VKOCountersFoldersConnOperation : public VKOOperation<bool> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::vector<folder_type>> folder_types;

    void execute() override;
};

// The Gmail label ids whose counters are fetched (possibly none).
class VKOCountersElegibileFoldersDataOperation : public VKODataOperation<std::vector<std::string>> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::vector<folder_type>> folder_types;

    std::vector<std::string> data(platform::entity::transaction& tx) override;
};

// One users.labels.get per label id of its input, in one batch.
class VKOFoldersInfoBatchGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    platform::rest_query_ptr build_query() override;
};

// Input: one label (users.labels.get) or a batch result of labels. Writes
// each label's counters into the account's first folder with its id; a
// counter the label lacks keeps its stored value. A batch with any failed
// entry fails with the first and writes nothing; another input fails with
// action_error.missing_action.
class VKOCountersFoldersUpdateDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    std::monostate data(platform::entity::transaction& tx) override;
};

// The all-accounts folders of the listed types (default: the standard
// ones) become the sums of the enabled accounts' folders of the same type.
// Without an all-accounts entry it changes nothing.
class VKOCountersFoldersUpdateAllAccountDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::optional<std::vector<folder_type>> folders_type;

    std::monostate data(platform::entity::transaction& tx) override;
};
