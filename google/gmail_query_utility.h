// Where a search of the user, a folder's label and a date bound become the
// q, labelIds and includeSpamTrash parameters of the Gmail list requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "google/search_info.h"

class VKOGmailQueryUtility {
  public:
    struct VKOGmailQueryInfo {
        std::string query;
        bool includeSpamTrash = false;
        std::vector<std::string> labelIds;
    };

    // The label identifier that stands for "no label filter".
    static constexpr const char* all_mail_label = "ALL MAIL";

    // A search never carries a label filter: it runs over all mail.
    static VKOGmailQueryInfo manage_search_query(
        const std::optional<VKOSearchInfo>& search_info, const std::optional<std::string>& label_id,
        const std::optional<std::chrono::system_clock::time_point>& older_than);

    VKOGmailQueryUtility() = delete;
};
