#include "composer/attachments/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Core/logging/log.h"
#include "Core/utilities/file_utilities.h"
#include "composer/message/composer_message.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"

namespace fs = std::filesystem;

namespace VKOComposerAttachmentFiles {

namespace {

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Every regular file and folder below `root`, as archive entries with
// relative paths; links and other kinds are left out and never entered.
bool add_tree(zip_t* archive, const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    fs::directory_iterator it(root / relative, fs::directory_options::none, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        const auto status = entry.symlink_status(ec);
        if (ec) return false;
        const fs::path name = relative / entry.path().filename();
        if (fs::is_directory(status)) {
            if (zip_dir_add(archive, name.generic_string().c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                return false;
            }
            if (!add_tree(archive, root, name)) return false;
        } else if (fs::is_regular_file(status)) {
            zip_source_t* source = zip_source_file(archive, entry.path().c_str(), 0, -1);
            if (!source) return false;
            if (zip_file_add(archive, name.generic_string().c_str(), source, ZIP_FL_ENC_UTF_8) <
                0) {
                zip_source_free(source);
                return false;
            }
        }
    }
    return true;
}

bool zip_folder(const fs::path& folder, const fs::path& target, const std::atomic<bool>* stop) {
    // The archive's own file is made exclusively first, so that the library
    // only ever replaces a file of ours, never one behind a link.
    {
        fd_closer out{
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (out.fd < 0) return false;
    }
    int code = 0;
    zip_t* archive = zip_open(target.c_str(), ZIP_TRUNCATE, &code);
    if (archive && stop) {
        // Asked between entries and while their data is written.
        zip_register_cancel_callback_with_state(
            archive,
            [](zip_t*, void* flag) -> int {
                return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
            },
            nullptr, const_cast<std::atomic<bool>*>(stop));
    }
    bool ok = archive && add_tree(archive, folder, {});
    if (archive) {
        if (ok) {
            ok = zip_close(archive) == 0;
            if (!ok) zip_discard(archive);
        } else {
            zip_discard(archive);
        }
    }
    std::error_code ec;
    // An empty archive is never written by the library: give it its file.
    if (ok && !fs::exists(target, ec)) {
        fd_closer out{
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        static const unsigned char empty_zip[22] = {0x50, 0x4b, 0x05, 0x06};
        ok = out.fd >= 0 && ::write(out.fd, empty_zip, sizeof empty_zip) == sizeof empty_zip;
    }
    if (!ok) fs::remove(target, ec);
    return ok;
}

}  // namespace

std::optional<std::pair<fs::path, bool>> check_zip_folder(const fs::path& item,
                                                          const fs::path& folder,
                                                          const std::atomic<bool>* stop) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(item, ec)) &&
        !(fs::is_symlink(fs::symlink_status(item, ec)) && fs::is_directory(item, ec))) {
        return std::pair{item, false};
    }
    fs::path base = item;
    if (!base.has_filename()) base = base.parent_path();
    std::string stem = base.stem().string();
    if (stem.empty() || stem == "." || stem == "..") {
        log_warn("check_zip_folder no folder name");
        return std::nullopt;
    }
    // The archive library writes a temporary file beside it first: the
    // default room for its suffix.
    const auto target = unique_file_path(folder, stem + ".zip");
    if (!target || !zip_folder(item, *target, stop)) return std::nullopt;
    return std::pair{*target, true};
}

std::optional<VKOComposerAttachment> prepare_attach(const fs::path& item, bool is_internal,
                                                    const std::optional<fs::path>& composer_folder,
                                                    const std::atomic<bool>* stop) {
    if (!composer_folder) {
        log_warn("prepare_attach missing composer_folder");
        return std::nullopt;
    }
    auto checked = check_zip_folder(item, *composer_folder, stop);
    if (!checked && stop && *stop) {
        log_verbose("prepare_attach stopped");
        return std::nullopt;
    }
    if (!checked) {
        log_error("check_zip_folder fail");
        return std::nullopt;
    }
    fs::path file = checked->first;
    if (!checked->second) {
        // The user's own file keeps its name: no rule for received files
        // renames or shortens it, only a clash with an earlier copy numbers
        // it. The copy is created in one step under its final name.
        const auto target =
            unique_file_path(*composer_folder, item.filename().string(), max_path_component_bytes);
        if (!target) {
            log_error("prepare_attach copy attachment " + item.string() + ": no free name");
            return std::nullopt;
        }
        try {
            platform::copy_to_new_file(item, *target, true);
        } catch (const std::exception& e) {
            log_error(std::string("prepare_attach copy attachment ") + e.what());
            return std::nullopt;
        }
        file = *target;
    }
    return make_composer_attachment(platform::file_url(file), is_internal, false,
                                    is_internal ? platform::entity::new_uuid_string() : "", false,
                                    "");
}

}  // namespace VKOComposerAttachmentFiles
