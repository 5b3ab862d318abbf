#include "store/shadow/attachment_shadow.h"

#include "Core/error/errors.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "store/path_utility.h"

VKOAttachmentShadow::VKOAttachmentShadow(const std::shared_ptr<VKOAttachment>& row)
    : zguid(row->zguid().value_or("")),
      name(row->name().value_or(platform::localized("Unknow"))),
      path(VKOPathUtility::attachment_file_path(*row)),
      is_image(static_cast<std::int16_t>(row->is_image())),
      event_invite(static_cast<std::int16_t>(row->event_invite())),
      attachment(row) {
    auto owner = row->message();
    if (!owner) throw VKOError(data_error::missing_message);
    message = std::make_shared<VKOMessageShadow>(owner);
    auto id = row->gmailAttachmentId();
    if (!id) throw VKOError(data_error::missing_attachmentid);
    attachment_id = *id;
    downloaded = static_cast<std::int16_t>(row->downloaded());
    external = static_cast<std::int16_t>(row->external());
}

std::string VKOAttachmentShadow::description() const {
    return "VKOAttachmentShadow zguid=" + zguid + " attachment=" + attachment_id +
           " message=" + message->gmail_message_id;
}
