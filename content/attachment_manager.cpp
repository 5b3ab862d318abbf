/*
 * Turns a message or thread row into an attachment download, and starts the message ones. Each
 * builder sets the options, takes a snapshot of the row and attaches a complete block that passes
 * the operation's outcome to the caller's completion. A builder that cannot take the snapshot
 * returns null and drops the completion uncalled, so the queueing method keeps its own copy and
 * reports that case itself. Thread downloads are only built here; whoever asks for one has to
 * queue it.
 */
#include "content/attachment_manager.h"

#include <any>

#include "Core/logging/log.h"
#include "store/model/model.h"

namespace {

// The complete block of a download: logs an error and hands the written
// snapshots and the error to the caller's completion.
VKOBaseOperation::block attachments_done(VKOAttachmentManager::completion done,
                                         const char* log_text) {
    // log_text is captured as a bare pointer and must outlive the operation; both builders pass
    // string literals.
    return [done = std::move(done), log_text](const std::shared_ptr<VKOBaseOperation>& op) {
        if (!done) return;
        // Without an operation there is neither a list nor an error to pass on, but the completion
        // still runs, so its caller is not left waiting.
        if (!op) {
            done(std::nullopt, std::nullopt);
            return;
        }
        const auto error = op->error();
        if (error) log_verbose(std::string(log_text) + error->localized_description());
        done(op->result_as<VKOAttachmentShadowList>(), error);
    };
}

}  // namespace

VKOAttachmentManager& VKOAttachmentManager::shared() {
    static VKOAttachmentManager manager;
    return manager;
}

VKOAttachmentManager::VKOAttachmentManager() = default;

std::shared_ptr<VKOAttachmentsMessageOperation> VKOAttachmentManager::fetch_message_attachments_op(
    const std::shared_ptr<VKOMessage>& message, attachment_type_filter filter_type, bool force,
    completion done) {
    auto op = std::make_shared<VKOAttachmentsMessageOperation>();
    op->force = force;
    op->filter_type = filter_type;
    try {
        // Thrown inside the try so that a null message and a failed snapshot end the same way:
        // logged, with null returned.
        if (!message) throw VKOError(data_error::missing_message);
        op->message_shadow = std::make_shared<VKOMessageShadow>(message);
    } catch (const std::exception& e) {
        log_error(std::string("fetch_message_attachments_op shadow ") + e.what());
        return nullptr;
    }
    op->set_complete_block(attachments_done(std::move(done), "fetch_message_attachments "));
    return op;
}

std::shared_ptr<VKOAttachmentsThreadOperation> VKOAttachmentManager::fetch_thread_attachments_op(
    const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter_type, bool force,
    completion done) {
    auto op = std::make_shared<VKOAttachmentsThreadOperation>();
    op->force = force;
    op->filter_type = filter_type;
    try {
        if (!thread) throw VKOError(data_error::missing_thread);
        op->thread_shadow = std::make_shared<VKOThreadShadow>(thread);
    } catch (const std::exception& e) {
        log_error(std::string("fetch_thread_attachments_op shadow ") + e.what());
        return nullptr;
    }
    op->set_complete_block(attachments_done(std::move(done), "fetch_thread_attachments "));
    return op;
}

void VKOAttachmentManager::fetch_message_attachments(const std::shared_ptr<VKOMessage>& message,
                                                     attachment_type_filter filter_type, bool force,
                                                     completion done) {
    // Copies done instead of moving it, because the branch below still needs it when no operation
    // comes back.
    auto op = fetch_message_attachments_op(message, filter_type, force, done);
    if (!op) {
        log_verbose("fetch_message_attachments missing op");
        if (done) done(std::nullopt, VKOError(operation_error::missing_operation));
        return;
    }
    attachment_queue.add_operation(op);
}

void VKOAttachmentManager::app_moved_to_background() {
    attachment_queue.cancel_all_operations();
    attachment_show_queue.cancel_all_operations();
    attachment_thumb_queue.cancel_all_operations();
}
