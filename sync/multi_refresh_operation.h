// One refresh request carried out: the request unrolled into folder
// snapshots, then the folders refreshed strictly one after another, in the
// unrolled order (the enabled accounts in their order).
//
// A folder whose refresh fails or is cancelled does not keep the next folder
// from being refreshed. An error raised inside a folder's steps is copied to
// every ancestor, so the whole refresh ends with the last failure's error
// and no result, once every folder has had its turn. A failed unrolling
// refreshes nothing.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <vector>

#include "Core/operations/operation.h"
#include "sync/refresh_info.h"

// Needs: `multiple_refresh_info` (else missing_multiple_refresh_info).
// Produces the per-folder results that are present, in folder order, each a
// std::shared_ptr<VKORefreshFolderInfoResult>.
class VKOMultiRefreshFolderOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOMultipleRefreshInfo> multiple_refresh_info;

    void execute() override;
};

// Input: the snapshot list of its first dependency (else missing_folders).
class VKORefreshMultipleFolderShadowOperation : public VKOBaseOperation {
  public:
    std::optional<VKOSearchInfo> search_info;
    bool load_more = false;
    bool resync = false;

    void execute() override;
};
