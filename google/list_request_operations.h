// One page of the threads or the messages of an account, filtered by a
// label, an upper date bound and a search text (see manage_search_query).
//
// Needs: `account_shadow`; optionally `label_id`, `olderThanDate`,
// `search_info`, and the paging inputs `page_token` and `gmail_max_results`.
// Produces: the list response with its next page token; paging is the
// caller's loop. Runs once. Fails only with the REST client's error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "google/gmail_query_utility.h"
#include "google/query_service_operation.h"

class VKOListThreadsGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::chrono::system_clock::time_point> olderThanDate;
    std::optional<std::string> label_id;
    std::optional<VKOSearchInfo> search_info;

    platform::rest_query_ptr build_query() override;
};

class VKOListMessagesGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::chrono::system_clock::time_point> olderThanDate;
    std::optional<std::string> label_id;
    std::optional<VKOSearchInfo> search_info;

    platform::rest_query_ptr build_query() override;
};
