// One push registration token.
#pragma once

#include "store/model/base.h"

class VKOApnToken : public VKOBase {
    VKO_ENTITY(VKOApnToken)
    VKO_STRING(token)
    VKO_STRING(environment)
    VKO_DATE(date)
};
