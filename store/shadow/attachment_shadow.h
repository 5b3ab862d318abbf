// The snapshot of an attachment row (any of its sub-entities).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "store/shadow/message_shadow.h"

class VKOAttachment;
namespace platform {
class rest_object;
}  // namespace platform

class VKOAttachmentShadow {
  public:
    // Throws the failures of the attachment's file path (which also creates
    // its message folder), data_error::missing_message, the message
    // snapshot's errors, then data_error::missing_attachmentid.
    explicit VKOAttachmentShadow(const std::shared_ptr<VKOAttachment>& row);

    std::string zguid;
    std::string name;
    std::filesystem::path path;
    std::int16_t is_image = 0;
    std::int16_t event_invite = 0;
    std::shared_ptr<VKOAttachment> attachment;
    std::string attachment_id;
    std::shared_ptr<VKOMessageShadow> message;
    std::int16_t downloaded = 0;
    std::int16_t external = 0;
    // Empty at construction; the attachment download owns its later use.
    // A message part's body as the REST client returned it.
    std::shared_ptr<const platform::rest_object> part_body;

    std::string description() const;
};
