// How a Gmail label becomes a folder row, and the folder questions of the
// interface: display name, icon, label colour; the default counter folders;
// the reset of a folder's membership.
//
// The writing operations run inside the caller's write transaction; the
// display operations read main-context folders on the main thread. None of
// them throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "google/gmail_palette.h"
#include "platform/foundation/color.h"
#include "store/model/enums.h"
#include "sync/gmail_label.h"

namespace platform::entity {
class transaction;
}

class VKOAccount;
class VKOFolder;

class VKOFolderUtility {
  public:
    // A new row for a label that has none yet: path = the whole name, name =
    // the part after the last "/", label id, visibilities, owner, colours,
    // counters, and the type of a system label id (exact, case-sensitive).
    static std::shared_ptr<VKOFolder> folder_from_label(const std::shared_ptr<VKOAccount>& account,
                                                        const VKOGmailLabel& label,
                                                        platform::entity::transaction& tx);
    // Each counter the label carries; the others keep their stored value.
    static void update_counters(VKOFolder& folder, const VKOGmailLabel& label);
    // Inbox, starred, spam, draft, trash, sent: those the account has.
    static std::vector<std::shared_ptr<VKOFolder>> counter_folders(const VKOAccount& account);
    static const std::vector<folder_type>& counter_folder_types();
    // History id 0, and the folder taken away from every message that has
    // it (and from every message of its threads); local drafts that lose
    // the drafts folder, or every folder, are marked deleted and offline;
    // local drafts not online keep Drafts. Nothing is deleted here.
    static void resync_folder(VKOFolder& folder, platform::entity::transaction& tx);

    static std::string display_name(const std::shared_ptr<const VKOFolder>& folder);
    // The name of the folder's icon image.
    static std::string folder_icon(const VKOFolder& folder);
    // The palette colour of the folder's label colour, else light grey.
    static platform::color folder_color(const std::shared_ptr<const VKOFolder>& folder);
    static std::shared_ptr<VKOGmailLabelColor> folder_label_color(
        const std::shared_ptr<const VKOFolder>& folder);

    VKOFolderUtility() = delete;
};
