// One address with its display name, shared by the messages that use it.
#pragma once

#include "store/model/base.h"

class VKOMessage;

class VKOAddress : public VKOBase {
    VKO_ENTITY(VKOAddress)
    VKO_STRING(mail)
    VKO_STRING(fullName)
    VKO_STRING(firstName)
    VKO_STRING(lastName)
    VKO_STRING(uniqueAddressId)
    VKO_INT(std::int16_t, addressType)
    VKO_TO_MANY(VKOMessage, messageFrom)
    VKO_TO_MANY(VKOMessage, messageTo)
    VKO_TO_MANY(VKOMessage, messageCc)
    VKO_TO_MANY(VKOMessage, messageBcc)
    VKO_TO_MANY(VKOMessage, messageReplyTo)
};
