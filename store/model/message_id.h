// One Message-ID value, shared by every message that mentions it.
#pragma once

#include "store/model/base.h"

class VKOMessage;

class VKOMessageId : public VKOBase {
    VKO_ENTITY(VKOMessageId)
    VKO_STRING(messageId)
    VKO_TO_ONE(VKOMessage, message)
    VKO_TO_MANY(VKOMessage, inReplyToMessages)
    VKO_TO_MANY(VKOMessage, referencesMessages)
};
