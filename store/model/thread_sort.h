// One row of the thread-list index: a thread as listed in one folder.
#pragma once

#include "store/model/base.h"

class VKOFolder;
class VKOMessage;
class VKOThread;

class VKOThreadSort : public VKOBase {
    VKO_ENTITY(VKOThreadSort)
    VKO_DATE(date)
    VKO_DATE(internal_date)
    VKO_INT(std::int32_t, day)
    VKO_DATE(inverse_date)
    VKO_DATE(inverse_internal_date)
    VKO_INT(std::int32_t, inverse_day)
    VKO_INT(std::int16_t, action_removed)
    VKO_DATE(trigger_date)
    VKO_TO_ONE(VKOThread, thread)
    VKO_TO_ONE(VKOFolder, folder)
    VKO_TO_ONE(VKOMessage, message)
    VKO_TO_ONE(VKOMessage, inverse_message)
};
