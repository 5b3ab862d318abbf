// A folder's newest and oldest stored thread dates (its thread-list index
// rows), recorded in the folder row and in the refresh's own snapshot just
// before the folder is listed; and the raise of a folder's history id to the
// largest one among its stored messages.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "Core/operations/data_operation.h"
#include "store/shadow/folder_shadow.h"

class VKORefreshFolderInfoResult;

using VKODateBounds = std::pair<std::optional<std::chrono::system_clock::time_point>,
                                std::optional<std::chrono::system_clock::time_point>>;

// Needs: `folder_shadow` of a stored folder (else missing_folder). Produces
// (newest, oldest); a folder whose counters say it holds no message has
// neither. The row is written only when a value changes. May run again.
class VKOListMaxMinMessageDateFolderDataOperation : public VKODataOperation<VKODateBounds> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    VKODateBounds data(platform::entity::transaction& tx) override;
};

// Needs: `folder_shadow` of a stored folder (else missing_folder). Records
// that the folder's listing went through (`lastUpdate`): a folder listed
// before with no newest date is empty, not waiting for its first sync.
class VKOFolderListedDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    std::monostate data(platform::entity::transaction& tx) override;
};

// Needs: `folder_shadow` of a stored folder (else missing_folder); reads
// `refresh_info_result`'s max_history when given. The folder's history id
// only moves forward. An empty message list as its input means nothing new.
class VKOListHistoryMessageFolderDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;
    std::shared_ptr<VKORefreshFolderInfoResult> refresh_info_result;

    std::monostate data(platform::entity::transaction& tx) override;
};
