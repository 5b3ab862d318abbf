// A conversation.
#pragma once

#include "store/model/base.h"

class VKOAccount;
class VKOAction;
class VKOFolder;
class VKOMessage;
class VKOThreadSort;

class VKOThread : public VKOBase {
    VKO_ENTITY(VKOThread)
    VKO_STRING(gmailThreadId)
    VKO_U64(threadId)
    VKO_DATE(date)
    VKO_DATE(internal_date)
    VKO_INT(std::int16_t, is_thread_spam)
    VKO_INT(std::int16_t, is_thread_trash)
    VKO_INT(std::int16_t, all_is_local_draft)
    VKO_INT(std::int16_t, has_local_draft)
    VKO_INT(std::int64_t, search_index)
    VKO_INT(std::int64_t, search_online)
    VKO_DATE(last_change_date)
    VKO_INT(std::int16_t, temp)
    VKO_INT(std::int16_t, keep)
    VKO_DATE(keep_date)
    VKO_TO_ONE(VKOAccount, account)
    VKO_TO_MANY(VKOMessage, messages)
    VKO_TO_MANY(VKOFolder, folders)
    VKO_TO_MANY(VKOThreadSort, sort_threads)
    VKO_TO_MANY(VKOAction, actions)
    VKO_TO_MANY(VKOAction, settled_actions)
};
