// One attachment of a message.
#pragma once

#include "store/model/base.h"

// The relationship accessors in the class below are templates, so these names are enough to
// declare them. Code that calls `message()` or `actions()` must include the full class first,
// because the pointer cast is compiled only at that call.
class VKOAction;
class VKOMessage;

class VKOAttachment : public VKOBase {
    VKO_ENTITY(VKOAttachment)
    VKO_STRING(name)
    VKO_INT(std::int64_t, size)
    VKO_STRING(content_type)
    VKO_STRING(content_disposition)
    VKO_STRING(content_transfer_encoding)
    VKO_STRING(contentId)
    VKO_STRING(gmailAttachmentId)
    VKO_STRING(uti)
    VKO_INT(std::int16_t, mime)
    VKO_INT(std::int16_t, is_image)
    VKO_INT(std::int32_t, image_w)
    VKO_INT(std::int32_t, image_h)
    VKO_INT(std::int16_t, is_pdf)
    VKO_INT(std::int16_t, is_calendar)
    VKO_INT(std::int16_t, event_invite)
    VKO_INT(std::int16_t, external)
    VKO_INT(std::int16_t, downloaded)
    VKO_INT(std::int16_t, is_local)
    VKO_INT(std::int16_t, is_signature)
    VKO_INT(std::int16_t, is_temp)
    VKO_DATE(date)
    VKO_TO_ONE(VKOMessage, message)
    VKO_TO_MANY(VKOAction, actions)
};
