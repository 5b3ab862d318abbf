// VKOActionCreateDataOperation: turns one command into stored action rows.
//
// Needs: `info` with the command, the default store. Produces: a one-element
// list with the snapshot of the request's single top-level row. In the same
// transaction the threads the rows take out of a folder are hidden from the
// thread list and read, unread, star and unstar are applied to the stored
// messages, so the list shows the change as soon as the rows exist. Running
// it twice stores the rows twice. Fails (storing nothing) with
// action_error::missing_run_action_info, missing_threads_messages,
// missing_current_folder, missing_account or missing_action,
// data_error::missing_attachment, draft_error::missing_draft, or the error of
// a snapshot.
#pragma once

#include <memory>
#include <vector>

#include "Core/operations/data_operation.h"
#include "actions/action_utility.h"
#include "actions/run_action_info.h"
#include "composer/drafts/draft_recipient_utility.h"

class VKOAccount;
class VKOFolder;
class VKOAction;
namespace platform::entity {
class object;
}

// The share of a request that falls to one account.
class VKOAccountFolderAction {
  public:
    VKOAccountFolderAction(std::shared_ptr<VKOAccount> account,
                           std::shared_ptr<VKOFolder> current_folder,
                           std::vector<std::shared_ptr<VKOFolder>> folder_add,
                           std::vector<std::shared_ptr<VKOFolder>> folder_remove,
                           std::vector<std::shared_ptr<platform::entity::object>> threads_messages)
        : account(std::move(account)),
          current_folder(std::move(current_folder)),
          folder_add(std::move(folder_add)),
          folder_remove(std::move(folder_remove)),
          threads_messages(std::move(threads_messages)) {}

    std::shared_ptr<VKOAccount> account;
    std::shared_ptr<VKOFolder> current_folder;
    std::vector<std::shared_ptr<VKOFolder>> folder_add;
    std::vector<std::shared_ptr<VKOFolder>> folder_remove;
    // All threads or all messages of the account.
    std::vector<std::shared_ptr<platform::entity::object>> threads_messages;
};

class VKOActionCreateDataOperation : public VKODataOperation<VKOActionShadowList> {
  public:
    // At most this many threads or messages on one row.
    static constexpr std::size_t chunk_size = 10;

    std::shared_ptr<VKORunActionInfo> info;

    VKOActionShadowList data(platform::entity::transaction& tx) override;

    // The rows of one account's share, in running order: per chunk of
    // targets the upload rows of its local drafts (unless skipped), a
    // mark-as-read row before archiving or trashing unread targets, then the
    // action's own row.
    static std::vector<std::shared_ptr<VKOAction>> create_rows(const VKOAccountFolderAction& share,
                                                               vko_action_type type,
                                                               bool skip_local_upload,
                                                               platform::entity::transaction& tx);
};
