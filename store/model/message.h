// A message of an account; drafts and temporary messages are its sub-entities.
#pragma once

#include "store/model/base.h"

class VKOAccount;
class VKOAction;
class VKOAddress;
class VKOAttachment;
class VKOFolder;
class VKOLocalMessage;
class VKOMessageId;
class VKOSearchSuggestion;
class VKOThread;
class VKOThreadSort;

class VKOMessage : public VKOBase {
    VKO_ENTITY(VKOMessage)
    VKO_STRING(gmailMessageId)
    VKO_U64(gmailId)
    VKO_STRING(gmailThreadId)
    VKO_U64(threadId)
    VKO_U64(historyId)
    VKO_INT(std::int16_t, messageType)
    VKO_STRING(subject)
    VKO_STRING(snippet)
    VKO_STRING(text)
    VKO_STRING(html)
    VKO_DATE(date)
    VKO_DATE(internal_date)
    VKO_INT(std::int64_t, size)
    VKO_INT(std::int16_t, unread)
    VKO_INT(std::int16_t, starred)
    VKO_INT(std::int16_t, flagged)
    VKO_INT(std::int16_t, spam)
    VKO_INT(std::int16_t, trash)
    VKO_INT(std::int16_t, sent)
    VKO_INT(std::int16_t, opened)
    VKO_INT(std::int16_t, local_draft)
    VKO_INT(std::int16_t, local_editing_draft)
    VKO_INT(std::int16_t, local_deleted_draft)
    VKO_INT(std::int16_t, temp)
    VKO_INT(std::int16_t, iconFetched)
    VKO_INT(std::int16_t, attachmentCount)
    VKO_INT(std::int16_t, attachmentInternalCount)
    VKO_INT(std::int16_t, attachmentExternalCount)
    VKO_INT(std::int16_t, attachmentDownloadedCount)
    // The ids of the References header in their order, blank-separated and
    // without brackets: the relationship below holds them as a set.
    VKO_STRING(referencesText)
    VKO_TO_ONE(VKOAccount, account)
    VKO_TO_ONE(VKOThread, thread)
    VKO_TO_MANY(VKOFolder, folders)
    VKO_TO_ONE(VKOAddress, from)
    VKO_TO_MANY(VKOAddress, to)
    VKO_TO_MANY(VKOAddress, cc)
    VKO_TO_MANY(VKOAddress, bcc)
    VKO_TO_MANY(VKOAddress, replyTo)
    VKO_TO_ONE(VKOMessageId, messageId)
    VKO_TO_MANY(VKOMessageId, inReplyTo)
    VKO_TO_MANY(VKOMessageId, references)
    VKO_TO_MANY(VKOAttachment, attachments)
    VKO_TO_MANY(VKOThreadSort, sort_message_threads)
    VKO_TO_MANY(VKOThreadSort, inverse_sort_message_threads)
    VKO_TO_ONE(VKOLocalMessage, localMessages)
    VKO_TO_ONE(VKOSearchSuggestion, search_suggestion)
    VKO_TO_MANY(VKOAction, actions)
    VKO_TO_MANY(VKOAction, settled_actions)

  protected:
    // Removes the message's folder on disk through the store hook.
    void prepare_for_deletion() override;
};
