// The counters of single folders: at the start of a folder's refresh, when
// the counters of one folder are asked for, and after an action changed a
// folder's messages. Each folder costs one users.labels.get, its write-back
// and the recomputation of the all-accounts folder of its type.
#pragma once

#include <memory>
#include <optional>

#include "Core/operations/operation.h"
#include "platform/operation/operation_queue.h"
#include "sync/folder_unroll.h"

class VKOFolder;

// The queue of the counter refreshes asked for outside a folder's own
// refresh (after an action, for one folder); one operation at a time.
platform::operation_queue& folder_info_queue();

// Needs: `folder` (a folder of the all-accounts entry stands for the folder
// of its type in every enabled account). Fails as the unrolling or a
// folder's counters fail.
class VKOFolderInfoConnOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOFolder> folder;

    void execute() override;
};

// Needs: `folders_shadow`, else its first dependency's snapshot list
// (else missing_folder). The folders one after another.
class VKOMultipleFolderInfoConnOperation : public VKOBaseOperation {
  public:
    std::optional<VKOFolderShadowList> folders_shadow;

    void execute() override;
};

// Needs: `folder_shadow` (missing_folder) of a real account (a folder of the
// all-accounts entry: missing_account). The all-mail folder is no Gmail
// label: it ends at once without a request.
class VKOSingleFolderInfoConnOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOFolderShadow> folder_shadow;

    void execute() override;
};
