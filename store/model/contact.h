// A contact imported from the address book or Google, ranked by use.
#pragma once

#include "store/model/base.h"

class VKOContact : public VKOBase {
    VKO_ENTITY(VKOContact)
    VKO_STRING(mail)
    VKO_STRING(fullName)
    VKO_STRING(firstName)
    VKO_STRING(lastName)
    VKO_STRING(identifier)
    VKO_STRING(provider)
    VKO_STRING(uniqueContactId)
    VKO_STRING(photoLink)
    VKO_INT(std::int16_t, addressType)
    VKO_INT(std::int32_t, rank)
    VKO_BOOL(group)
    VKO_TO_MANY(VKOContact, contacts)
};
