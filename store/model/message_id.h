// One Message-ID value, shared by every message that mentions it, and by
// every stored copy of the message it names (the same mail in two of the
// user's accounts).
#pragma once

#include "store/model/base.h"

class VKOMessage;

class VKOMessageId : public VKOBase {
    VKO_ENTITY(VKOMessageId)
    VKO_STRING(messageId)
    VKO_TO_MANY(VKOMessage, messages)
    VKO_TO_MANY(VKOMessage, inReplyToMessages)
    VKO_TO_MANY(VKOMessage, referencesMessages)
};
