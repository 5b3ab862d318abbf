// A draft written in the composer.
#pragma once

#include "store/model/message.h"

class VKOAccount;
class VKOAction;
class VKOMessage;
class VKOSignature;

class VKOLocalMessage : public VKOMessage {
    VKO_ENTITY(VKOLocalMessage)
    VKO_INT(std::int16_t, composerType)
    VKO_INT(std::int16_t, composerStyle)
    VKO_INT(std::int16_t, composerStatus)
    VKO_STRING(draft_gmailMessageId)
    VKO_INT(std::int16_t, draft_is_online)
    VKO_INT(std::int16_t, sendAndArchive)
    VKO_TO_ONE(VKOAccount, sender)
    VKO_TO_ONE(VKOMessage, replyMessage)
    VKO_TO_ONE(VKOSignature, signature)
    VKO_TO_MANY(VKOAction, actions_draft)
};
