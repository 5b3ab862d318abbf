// Copying and zipping the files a user adds to a composer message into the
// composer's own folder. The message then refers only to the copy.
//
// A copy is created exclusively under a free name, never through a link
// standing in the folder. A folder travels as a zip archive of the regular
// files and folders inside it, with relative paths; symbolic links are
// skipped, never followed, so nothing outside the folder enters the archive.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "composer/composer_info_bag.h"

namespace VKOComposerAttachmentFiles {

// The copy (or archive) of the item as a new attachment; none on any
// failure, logged. Inline attachments get a new upper-case UUID content id.
// An archive stops, leaving nothing, once `stop` is set: a large folder's
// zipping is not worth finishing when the user has removed it.
std::optional<VKOComposerAttachment> prepare_attach(
    const std::filesystem::path& item, bool is_internal,
    const std::optional<std::filesystem::path>& composer_folder,
    const std::atomic<bool>* stop = nullptr);

// For a folder: the archive made in `folder` and true; anything else comes
// back as itself with false. None when the archive cannot be made or was
// stopped.
std::optional<std::pair<std::filesystem::path, bool>> check_zip_folder(
    const std::filesystem::path& item, const std::filesystem::path& folder,
    const std::atomic<bool>* stop = nullptr);

}  // namespace VKOComposerAttachmentFiles
