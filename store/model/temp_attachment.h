// An attachment of a temporary message.
#pragma once

#include "store/model/attachment.h"

class VKOTempAttachment : public VKOAttachment {
    VKO_ENTITY(VKOTempAttachment)
};
