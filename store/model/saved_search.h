// A saved search.
#pragma once

#include "store/model/base.h"

class VKOSavedSearch : public VKOBase {
    VKO_ENTITY(VKOSavedSearch)
    VKO_STRING(search)
    VKO_DATE(date)
};
