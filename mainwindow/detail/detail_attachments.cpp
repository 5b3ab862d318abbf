// The attachments of the shown messages on attachment_detail_queue:
// downloaded, then exported to a folder and revealed, or opened as a message
// of its own when the file is a message.
#include "mainwindow/detail/detail_full_web_view_controller.h"

#include "Core/logging/log.h"
#include "content/attachment_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/thread_utility.h"

namespace fs = std::filesystem;
using platform::localized;

namespace {

std::string error_text(const std::optional<VKOError>& error) {
    return error ? error->localized_description() : std::string();
}

using attachment_list = std::function<std::vector<std::shared_ptr<VKOAttachment>>()>;

// The completion of a download that exports what `attachments` answers on the
// main thread once the download is done; nothing without `attachments`.
VKOAttachmentManager::completion export_after_download(
    std::weak_ptr<VKODetailFullWebViewController> weak, const std::string& name,
    const std::optional<fs::path>& folder, attachment_list attachments) {
    // The pane is held weakly and locked only when the main thread runs the block, so a pane
    // closed during the download is neither kept alive nor touched.
    return [weak, name, folder, attachments](std::optional<VKOAttachmentShadowList>,
                                             std::optional<VKOError> error) {
        // A failed download still saves what arrived, and names what did not.
        if (error) log_error("error " + name + " " + error_text(error));
        // Only the fact of a failure crosses to the main thread. The list is asked for there, so
        // each attachment is judged by its downloaded state at that moment, not at the time of the
        // request.
        platform::main_queue().async([weak, folder, attachments, failed = error.has_value()] {
            auto self = weak.lock();
            if (!self || !attachments) return;
            self->export_attachments_to_disk(folder, attachments(), failed);
        });
    };
}

// A service that made no download operation is logged under `name`.
void queue_download(platform::operation_queue& queue, const std::shared_ptr<VKOBaseOperation>& op,
                    const std::string& name) {
    if (!op) {
        log_error(name + " missing op");
        return;
    }
    queue.add_operation(op);
}

}  // namespace

void VKODetailFullWebViewController::fetch_detail_thread_attachments_op(
    const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter, bool force,
    VKOAttachmentManager::completion done) {
    queue_download(attachment_detail_queue,
                   services_.thread_download(thread, filter, force, std::move(done)),
                   "fetch_detail_thread_attachments_op");
}

void VKODetailFullWebViewController::fetch_detail_message_attachments_op(
    const std::shared_ptr<VKOMessage>& message, attachment_type_filter filter, bool force,
    VKOAttachmentManager::completion done) {
    queue_download(attachment_detail_queue,
                   services_.message_download(message, filter, force, std::move(done)),
                   "fetch_detail_message_attachments_op");
}

// The attachment has to belong to a message: the download is asked for the whole message, and the
// account comes from it. The closures own both until the file is handed to open_message_file.
void VKODetailFullWebViewController::open_attached_message(
    const std::shared_ptr<VKOAttachment>& attachment, message_file_kind kind) {
    auto message = attachment->message();
    std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
    fetch_detail_message_attachments_op(
        message, attachment_type_filter::all, false,
        [weak, attachment, message, kind](std::optional<VKOAttachmentShadowList>,
                                          std::optional<VKOError> error) {
            // A download that reports an error opens nothing, even if this file arrived; the
            // exports, by contrast, go on with what they have.
            if (error) {
                log_error("error open_attached_message " + error_text(error));
                return;
            }
            platform::main_queue().async([weak, attachment, message, kind] {
                auto self = weak.lock();
                if (!self) return;
                // The file is in place before the row says so; the row's
                // change may reach this thread later.
                fs::path file;
                std::error_code ec;
                try {
                    file = VKOPathUtility::attachment_file_path(*attachment);
                } catch (const std::exception& e) {
                    log_error(std::string("open_attached_message ") + e.what());
                    return;
                }
                // The error_code overload does not throw: a path that cannot be examined answers
                // false and ends here like a missing file.
                if (!fs::is_regular_file(file, ec)) {
                    log_error("open_attached_message missing " + file.string());
                    return;
                }
                self->services_.open_message_file(file, kind, message->account());
            });
        });
}

VKOAttachmentManager::completion VKODetailFullWebViewController::export_message_attachments(
    const std::shared_ptr<VKOMessage>& message, const std::optional<fs::path>& folder) {
    // Stays an empty function for a null message, which the completion takes as nothing to do.
    // Otherwise the closure owns the message and lists its attachments later, when the completion
    // asks.
    attachment_list attachments;
    if (message)
        attachments = [message] {
            // Every download state is let through because export_attachments_to_disk sorts them
            // itself and needs the missing ones to name them.
            return VKOMessageUtility::message_attachments(*message, attachment_type_filter::all,
                                                          downloaded_filter::any);
        };
    return export_after_download(weak_from_this(), "export_message_attachments", folder,
                                 std::move(attachments));
}

// Works as for a message, but the list spans the messages of the thread, so one failure text
// covers them together.
VKOAttachmentManager::completion VKODetailFullWebViewController::export_thread_attachments(
    const std::shared_ptr<VKOThread>& thread, const std::optional<fs::path>& folder) {
    attachment_list attachments;
    if (thread)
        attachments = [thread] {
            return VKOThreadUtility::attachments_of_messages(*thread, attachment_type_filter::all,
                                                             downloaded_filter::any);
        };
    return export_after_download(weak_from_this(), "export_thread_attachments", folder,
                                 std::move(attachments));
}

// The completion is built first and travels with the download, which leads into the export. No
// folder is given, so the export falls back to the Downloads folder.
void VKODetailFullWebViewController::save_all_attachments(
    const std::shared_ptr<VKOThread>& thread) {
    if (!thread) return;
    fetch_detail_thread_attachments_op(thread, attachment_type_filter::all, false,
                                       export_thread_attachments(thread, std::nullopt));
}

// Sorts the attachments into copied, not downloaded and not copied, then shows at most one alert
// and reveals at most one file.
void VKODetailFullWebViewController::export_attachments_to_disk(
    const std::optional<fs::path>& folder,
    const std::vector<std::shared_ptr<VKOAttachment>>& attachments, bool download_failed) {
    // Off the main thread the call posts itself there and returns; the closure copies the folder
    // and the list, so the caller's references may end at once.
    if (!platform::is_main_thread()) {
        std::weak_ptr<VKODetailFullWebViewController> weak = weak_from_this();
        platform::main_queue().async([weak, folder, attachments, download_failed] {
            if (auto self = weak.lock())
                self->export_attachments_to_disk(folder, attachments, download_failed);
        });
        return;
    }
    const auto target = folder ? folder : services_.downloads_folder();
    const auto tell_failure = [&](const std::string& text) {
        if (services_.tell) services_.tell(localized("The attachments could not be saved"), text);
    };
    if (!target) {
        log_error("error export_attachments_to_disk missing path");
        tell_failure(
            localized("There is no Downloads folder, and none could be made in the home "
                      "folder."));
        return;
    }
    std::optional<fs::path> last;
    std::vector<std::string> not_downloaded, not_copied;
    for (const auto& a : attachments) {
        // Without a name there is neither a file name to write nor one to show, so such an entry
        // is passed over and counted nowhere.
        if (!a || !a->name() || a->name()->empty()) continue;
        // A missing file is reported only after a failed download. With a.pdf downloaded and b.pdf
        // not, a failure copies the first and names the second; without a failure b.pdf is skipped
        // and not mentioned.
        if (a->downloaded() != 1) {
            if (download_failed) not_downloaded.push_back(*a->name());
            continue;
        }
        // Stays empty when the copy throws, which puts the name in not_copied and lets the loop go
        // on to the next attachment.
        std::optional<fs::path> copy;
        try {
            copy = create_attachment_path(VKOPathUtility::attachment_file_path(*a), *a->name(),
                                          *target);
        } catch (const std::exception&) {
        }
        if (copy)
            last = copy;
        else
            not_copied.push_back(*a->name());
    }
    // Once per Save All: what could not be fetched, then what could not be
    // written, each by name.
    std::string told;
    if (!not_downloaded.empty())
        told = quoted_attachment_names(not_downloaded) +
               (not_downloaded.size() == 1
                    ? localized(" could not be downloaded from Gmail and was not saved.")
                    : localized(" could not be downloaded from Gmail and were not saved.")) +
               localized(" Check the connection to the internet, then save again.");
    if (!not_copied.empty()) {
        if (!told.empty()) told += " ";
        told += quoted_attachment_names(not_copied) + localized(" could not be saved in ") + target->string() +
                localized(". Check that the folder exists and can be written, then try again.");
    }
    // Both lists share one log line and one alert: two files not fetched and one not written are
    // logged as 3.
    if (!told.empty()) {
        log_error("error export_attachments_to_disk " +
                  std::to_string(not_downloaded.size() + not_copied.size()) + " not saved");
        tell_failure(told);
    }
    // Of several copies only the last is revealed, and it is revealed even when others failed.
    if (last) services_.reveal(*last);
}
