// A send-as address of an account.
#pragma once

#include "store/model/account.h"

class VKOAlias : public VKOAccount {
    VKO_ENTITY(VKOAlias)
    VKO_INT(std::int16_t, is_default)
    VKO_INT(std::int16_t, is_primary)
    VKO_TO_ONE(VKOAccount, account)
};
