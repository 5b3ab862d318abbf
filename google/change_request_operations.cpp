/*
 * Builds the Gmail requests that relabel, trash or delete threads and messages. The thread
 * operations pick one identifier list by `message_mode`, make one query per identifier and wrap
 * them in a batch, while the bulk message operations put the whole list into one query. Input
 * checks throw from build_query, before a query is returned. Deleting also steps in at `finish`,
 * to decide which part failures count.
 */
#include "google/change_request_operations.h"

#include "Core/error/errors.h"
#include "google/gmail_utility.h"
#include "platform/google/gmail_queries.h"

namespace {

// An absent list and an empty one count the same, so two empty label lists are refused like two
// absent ones.
std::size_t count(const VKOIdentifierList& list) {
    return list ? list->size() : 0;
}

// The identifiers of the mode; absent: the error of the mode.
const std::vector<std::string>& identifiers(const VKOIdentifierList& thread_id,
                                            const VKOIdentifierList& message_id,
                                            bool message_mode) {
    // Only the list of the current mode is read; the other may be set and is ignored. The result
    // refers to the operation's own field, not to a copy.
    const auto& list = message_mode ? message_id : thread_id;
    if (!list)
        throw message_mode ? VKOError(action_error::missing_messageid)
                           : VKOError(action_error::missing_threadid);
    return *list;
}

// One query per identifier, in order, wrapped in one batch.
template <class Make>
platform::rest_query_ptr batch_of(const std::vector<std::string>& ids, Make make) {
    std::vector<platform::rest_query_ptr> queries;
    queries.reserve(ids.size());
    // A null query from `make` is dropped. If none remain, as with an empty identifier list, the
    // check below throws rather than send an empty batch.
    for (const auto& id : ids)
        if (auto query = make(id)) queries.push_back(std::move(query));
    if (queries.empty()) throw VKOError(gmail_error::no_query);
    return std::make_shared<platform::rest_batch_query>(platform::rest_api::gmail,
                                                        std::move(queries));
}

platform::gmail_item item(bool message_mode) {
    return message_mode ? platform::gmail_item::message : platform::gmail_item::thread;
}

}  // namespace

platform::rest_query_ptr VKOThreadMessageModifyGmailOperation::build_query() {
    if (count(folder_add_id) + count(folder_remove_id) == 0)
        throw VKOError(action_error::missing_folderid);
    const auto& ids = identifiers(thread_id, message_id, message_mode);
    platform::gmail_modify_body change{folder_add_id, folder_remove_id};
    // Capturing `change` by reference works because batch_of calls the lambda only before it
    // returns.
    return batch_of(ids, [&](const std::string& id) {
        return std::make_shared<platform::gmail_modify_query>(item(message_mode), id, change);
    });
}

platform::rest_query_ptr VKOThreadTrashGmailOperation::build_query() {
    return batch_of(identifiers(thread_id, message_id, message_mode), [&](const std::string& id) {
        return std::make_shared<platform::gmail_trash_query>(item(message_mode), id);
    });
}

platform::rest_query_ptr VKOThreadDeleteGmailOperation::build_query() {
    return batch_of(identifiers(thread_id, message_id, message_mode), [&](const std::string& id) {
        return std::make_shared<platform::gmail_delete_query>(item(message_mode), id);
    });
}

void VKOThreadDeleteGmailOperation::finish(std::any result, std::exception_ptr error) {
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // unexpected result goes on to the base class unchanged.
    const auto* object = std::any_cast<platform::rest_object_ptr>(&result);
    auto batch =
        object ? std::dynamic_pointer_cast<const platform::batch_result>(*object) : nullptr;
    if (error || !batch) return VKOQueryServiceConnGmailOperation::finish(std::move(result), error);
    // With three parts and one failing with just this code, `counted` is empty and an empty batch
    // result replaces the answer. If another part fails differently, the original result goes on
    // with both failures in it.
    auto counted = VKOGmailUtility::collect_all_batch_errors(
        {batch}, platform::rest_error_code::batch_part_missing, false);
    if (counted.empty())
        return VKOQueryServiceConnGmailOperation::finish(
            platform::rest_object_ptr(std::make_shared<platform::batch_result>()), nullptr);
    VKOQueryServiceConnGmailOperation::finish(std::move(result), nullptr);
}

platform::rest_query_ptr VKOMessageBatchModifyGmailOperation::build_query() {
    // Identifiers are checked before labels here, the reverse of the thread version, so with both
    // absent the error is missing_messageid.
    if (!message_id) throw VKOError(action_error::missing_messageid);
    if (count(folder_add_id) + count(folder_remove_id) == 0)
        throw VKOError(action_error::missing_folderid);
    return std::make_shared<platform::gmail_messages_batch_modify_query>(
        *message_id, platform::gmail_modify_body{folder_add_id, folder_remove_id});
}

platform::rest_query_ptr VKOMessageBatchDeleteGmailOperation::build_query() {
    if (!message_id) throw VKOError(action_error::missing_messageid);
    return std::make_shared<platform::gmail_messages_batch_delete_query>(*message_id);
}
