// One Gmail label of an account, or its "ALL MAIL" folder.
#pragma once

#include "store/model/base.h"

class VKOAccount;
class VKOAction;
class VKOMessage;
class VKOThread;
class VKOThreadSort;

// folderType holds the int16 behind folder_type; read through stored_folder_type, a value outside
// the enumeration, such as 9, comes back as generic. messages and threads are to-many at both
// ends, so one message can sit in several folders at once. Each property has a twin in the
// VKOFolder entity of the model: change both together.
class VKOFolder : public VKOBase {
    VKO_ENTITY(VKOFolder)
    VKO_STRING(path)
    VKO_STRING(name)
    VKO_INT(std::int16_t, folderType)
    VKO_STRING(gmailLabelId)
    VKO_STRING(gmailLabelListVisibility)
    VKO_STRING(gmailMessageListVisibility)
    VKO_STRING(gmailOwner)
    VKO_STRING(folder_color)
    VKO_STRING(folder_bg_color)
    VKO_INT(std::int16_t, folder_visible)
    VKO_INT(std::int16_t, folder_cleaning)
    VKO_INT(std::int64_t, gmailMessagesTotal)
    VKO_INT(std::int64_t, gmailMessagesUnread)
    VKO_INT(std::int64_t, gmailThreadsTotal)
    VKO_INT(std::int64_t, gmailThreadsUnread)
    VKO_U64(gmailHistoryId)
    VKO_DATE(lastUpdate)
    VKO_DATE(max_message_date)
    VKO_DATE(min_message_date)
    VKO_TO_ONE(VKOAccount, account)
    VKO_TO_MANY(VKOMessage, messages)
    VKO_TO_MANY(VKOThread, threads)
    VKO_TO_MANY(VKOThreadSort, sort_threads)
    VKO_TO_MANY(VKOAction, current_folder_actions)
    VKO_TO_MANY(VKOAction, folder_add_actions)
    VKO_TO_MANY(VKOAction, folder_remove_actions)
};
