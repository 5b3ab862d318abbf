/*
 * Builds the Gmail list queries for threads and for messages. Both operations pass their search
 * text, label and date bound through list_query, a template because the two query classes are
 * distinct types filled through the same field names.
 */
#include "google/list_request_operations.h"

#include "platform/google/gmail_queries.h"

namespace {

template <class Query>
platform::rest_query_ptr list_query(
    const std::optional<VKOSearchInfo>& search_info, const std::optional<std::string>& label_id,
    const std::optional<std::chrono::system_clock::time_point>& before) {
    auto info = VKOGmailQueryUtility::manage_search_query(search_info, label_id, before);
    auto query = std::make_shared<Query>();
    // Left unset, rather than set to an empty text, when there is nothing to search for.
    if (!info.query.empty()) query->q = info.query;
    query->include_spam_trash = info.includeSpamTrash;
    query->label_ids = info.labelIds;
    return query;
}

}  // namespace

platform::rest_query_ptr VKOListThreadsGmailOperation::build_query() {
    std::optional<std::string> label = label_id;
    if (label == VKOGmailQueryUtility::all_mail_label) label.reset();
    return list_query<platform::gmail_threads_list_query>(search_info, label, olderThanDate);
}

platform::rest_query_ptr VKOListMessagesGmailOperation::build_query() {
    return list_query<platform::gmail_messages_list_query>(search_info, label_id, olderThanDate);
}
