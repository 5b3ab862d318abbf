/*
 * Copies a thread's identifiers into a snapshot with that of its account; an absent zguid becomes
 * an empty string, while the Gmail thread id and the account are required.
 */
#include "store/shadow/thread_shadow.h"

#include "Core/error/errors.h"
#include "store/model/model.h"

VKOThreadShadow::VKOThreadShadow(const std::shared_ptr<VKOThread>& row)
    : zguid(row->zguid().value_or("")), thread(row) {
    auto thread_id = row->gmailThreadId();
    if (!thread_id) throw VKOError(data_error::missing_thread_id);
    gmail_thread_id = *thread_id;
    auto owner = row->account();
    if (!owner) throw VKOError(data_error::missing_account);
    account_shadow = std::make_shared<VKOAccountShadow>(owner);
}

std::string VKOThreadShadow::description() const {
    return "VKOThreadShadow zguid=" + zguid + " thread=" + gmail_thread_id;
}
