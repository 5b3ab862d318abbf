// The shared service through which the interface asks for attachment data:
// it builds the message and thread downloads with the caller's completion
// attached, and runs message downloads one after another on its own queue.
//
// Completions run on the thread that ends the download, never on the main
// thread by themselves; a caller that touches the interface hops there.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Core/error/errors.h"
#include "content/attachment_download.h"
#include "platform/operation/operation_queue.h"

class VKOMessage;
class VKOThread;

class VKOAttachmentManager {
  public:
    // The downloaded attachments (none after an error or without a list),
    // and the download's error.
    using completion =
        std::function<void(std::optional<VKOAttachmentShadowList>, std::optional<VKOError>)>;

    // Made on first use, kept for the life of the process.
    static VKOAttachmentManager& shared();

    VKOAttachmentManager();
    virtual ~VKOAttachmentManager() = default;
    VKOAttachmentManager(const VKOAttachmentManager&) = delete;
    VKOAttachmentManager& operator=(const VKOAttachmentManager&) = delete;

    bool fetching = false;
    platform::operation_queue attachment_queue{"attachment_queue", 1};
    platform::operation_queue attachment_show_queue{"attachment_show_queue", 1};
    platform::operation_queue attachment_thumb_queue{"attachment_thumb_queue", 1};

    // A new, unqueued download of the message's (thread's) attachments, or
    // none when its snapshot cannot be made. Call where the row may be read.
    static std::shared_ptr<VKOAttachmentsMessageOperation> fetch_message_attachments_op(
        const std::shared_ptr<VKOMessage>& message, attachment_type_filter filter_type, bool force,
        completion done);
    static std::shared_ptr<VKOAttachmentsThreadOperation> fetch_thread_attachments_op(
        const std::shared_ptr<VKOThread>& thread, attachment_type_filter filter_type, bool force,
        completion done);
    // Builds the message download and queues it on attachment_queue. When no
    // download can be built nothing is queued and the completion is told at
    // once with data_error::missing_operation, so that a waiting caller is
    // released.
    virtual void fetch_message_attachments(const std::shared_ptr<VKOMessage>& message,
                                           attachment_type_filter filter_type, bool force,
                                           completion done);

    // Cancels every operation of the three queues.
    void app_moved_to_background();
};
