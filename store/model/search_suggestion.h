// A suggestion offered in the search field.
#pragma once

#include "store/model/base.h"

class VKOMessage;

class VKOSearchSuggestion : public VKOBase {
    VKO_ENTITY(VKOSearchSuggestion)
    VKO_STRING(title)
    VKO_INT(std::int16_t, suggestion_type)
    VKO_INT(std::int64_t, search_index)
    VKO_DATE(date)
    VKO_TO_ONE(VKOMessage, message)
};
