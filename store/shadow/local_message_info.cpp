/*
 * Copies a draft's identifiers and its send-and-archive flag; the other options keep the defaults
 * of their declarations.
 */
#include "store/shadow/local_message_info.h"

#include "Core/error/errors.h"
#include "store/model/model.h"

VKOLocalMessageInfo::VKOLocalMessageInfo(const std::shared_ptr<VKOLocalMessage>& row) {
    auto zguid = row->zguid();
    if (!zguid) throw VKOError(draft_error::missing_gmail_draft);
    draft_guid = *zguid;
    // A missing id becomes an empty string, not an error.
    gmail_draft_id = row->draft_gmailMessageId().value_or("");
    send_archive = static_cast<std::int16_t>(row->sendAndArchive());
}

std::string VKOLocalMessageInfo::description() const {
    return "VKOLocalMessageInfo draft=" + draft_guid + " gmail_draft=" + gmail_draft_id;
}
