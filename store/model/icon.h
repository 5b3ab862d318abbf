// The avatar state of one address.
#pragma once

#include "store/model/base.h"

// No relationship leads here, so an icon is found by its mail text; keep fields matching the
// VKOIcon entity.
class VKOIcon : public VKOBase {
    VKO_ENTITY(VKOIcon)
    VKO_STRING(mail)
    VKO_INT(std::int16_t, fetched)
    VKO_INT(std::int16_t, contact)
    VKO_INT(std::int16_t, gravatar)
    VKO_INT(std::int16_t, gmail)
    VKO_INT(std::int16_t, storage)
    VKO_INT(std::int16_t, version)
};
