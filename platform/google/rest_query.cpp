/*
 * Implements the parts of the query model that need code: turning a JSON body into the text sent,
 * reading page tokens, describing errors and forming batches. A batch gives its members the ids by
 * which their answers are matched, and derives its own idempotence and limits from them.
 */
#include "platform/google/rest_query.h"

#include <algorithm>

#include "platform/net/http_types.h"
#include "platform/net/url.h"

#include <atomic>

namespace platform {

std::optional<std::string> rest_object::next_page_token() const {
    if (!json_.is_object()) return std::nullopt;
    auto found = json_.find("nextPageToken");
    if (found == json_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Code 404 with status "NOT_FOUND" and message "Gone" gives "(404) NOT_FOUND Gone"; with nothing
// set it is "(no code)".
std::string rest_error::description() const {
    std::string out = "(";
    out += code ? std::to_string(*code) : std::string("no code");
    out += ")";
    if (!status.empty()) out += " " + status;
    if (!message.empty()) out += " " + message;
    return out;
}

std::exception_ptr rest_error::error() const {
    return std::make_exception_ptr(rest_exception(*this));
}

// The base class is initialised before error_, so the description is read before the error is
// moved from.
rest_exception::rest_exception(rest_error error)
    : std::runtime_error("Google request failed " + error.description()),
      error_(std::move(error)) {}

std::shared_ptr<const std::string> json_text(const nlohmann::json& value, std::size_t expected) {
    auto text = std::make_shared<std::string>();
    // Reserved up front: a growing string of an upload's size would hold
    // its old and new buffers at once.
    text->reserve(expected);
    // Uses the library's internal serializer because dump() returns a string of its own and could
    // not fill the reserved one. Text that is not valid UTF-8 makes it throw.
    nlohmann::detail::serializer<nlohmann::json> out(
        nlohmann::detail::output_adapter<char, std::string>(*text), ' ');
    out.dump(value, false, false, 0);
    return text;
}

std::shared_ptr<const std::string> rest_query::body_text() const {
    auto value = body();
    return value ? json_text(*value, 0) : nullptr;
}

void rest_list_query::add_paging(rest_parameters& out) const {
    if (max_results) out.emplace_back("maxResults", std::to_string(*max_results));
    if (page_token) out.emplace_back("pageToken", *page_token);
}

rest_batch_query::rest_batch_query(rest_api api, std::vector<rest_query_ptr> queries)
    : rest_query(api, "batch", "POST"), queries_(std::move(queries)) {
    static std::atomic<unsigned long long> next_id{1};
    // An id set by the caller stays, and so does one from an earlier batch, which lets a member be
    // sent again under the same id.
    for (auto& query : queries_)
        if (query->request_id.empty()) query->request_id = "gq" + std::to_string(next_id++);
}

bool rest_batch_query::idempotent() const {
    return std::all_of(queries_.begin(), queries_.end(),
                       [](const auto& query) { return query->idempotent(); });
}

// The limits are the largest of the members', not their sum: deadlines of 30 and 60 seconds count
// as 60 at least.
http_limits rest_batch_query::limits() const {
    http_limits out = rest_query::limits();
    for (const auto& query : queries_) {
        auto member = query->limits();
        out.max_response_bytes = std::max(out.max_response_bytes, member.max_response_bytes);
        out.deadline = std::max(out.deadline, member.deadline);
    }
    return out;
}

std::string encode_path_segment(std::string_view segment) {
    return percent_encode(segment);
}

}  // namespace platform
