/*
 * Merges a search text, a folder label and an upper date bound into one query value. The search
 * text is settled first, because its mere presence decides whether the label may still filter; the
 * bound is then appended in Gmail's search syntax.
 */
#include "google/gmail_query_utility.h"

#include "Core/logging/log.h"

namespace {

std::string trim_blanks(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Whole seconds since 1970, the fraction dropped. Gmail has no mail from
// before 1970, so an earlier bound is sent as 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point date) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

VKOGmailQueryUtility::VKOGmailQueryInfo VKOGmailQueryUtility::manage_search_query(
    const std::optional<VKOSearchInfo>& search_info, const std::optional<std::string>& label_id,
    const std::optional<std::chrono::system_clock::time_point>& older_than) {
    VKOGmailQueryInfo info;
    bool is_search = false;
    if (search_info) {
        const auto& text = search_info->suggestion ? search_info->suggestion_search_string
                                                   : search_info->search_string;
        if (text) {
            info.query = *text;
            // An empty search text still counts as a search, so the label is dropped for it too.
            is_search = true;
        }
    }
    // The leading blank parts the bound from a search text, and the trim below removes it when
    // there is none: "invoice" and second 1700000000 give "invoice before:1700000000".
    if (older_than) info.query += " before:" + std::to_string(unix_seconds(*older_than));
    info.query = trim_blanks(info.query);
    if (!is_search && label_id && !label_id->empty() && *label_id != all_mail_label)
        info.labelIds = {*label_id};
    if (!info.query.empty()) log_verbose("manage_search_query: " + info.query);
    return info;
}
