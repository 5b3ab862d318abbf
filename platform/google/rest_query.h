// The object model of the Google REST client: queries, what they answer,
// batch queries and their results, and the per-query execution parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http_types.h"

namespace platform {

using rest_parameters = std::vector<std::pair<std::string, std::string>>;

enum class rest_api { gmail, calendar };

// What a query answered: the resource of the query's method. `kind` is the
// method name of the query ("gmail.users.threads.list"), so that a reader can
// tell which response it holds; `json` is null for an answer without a body.
class rest_object {
  public:
    rest_object(std::string kind, nlohmann::json json)
        : kind_(std::move(kind)), json_(std::move(json)) {}
    virtual ~rest_object() = default;

    const std::string& kind() const noexcept { return kind_; }
    const nlohmann::json& json() const noexcept { return json_; }
    // The list response's next page token, when it has one.
    std::optional<std::string> next_page_token() const;

  private:
    std::string kind_;
    nlohmann::json json_;
};

using rest_object_ptr = std::shared_ptr<const rest_object>;

// The failure of one query: of a whole request, or of one part of a batch.
struct rest_error {
    // The HTTP status of the part as a rule; the client's own negative codes
    // otherwise (rest_error_code).
    std::optional<long> code;
    std::string message;  // the server's error message, else the status text
    std::string status;   // the server's error status ("NOT_FOUND"), may be empty
    std::optional<std::chrono::seconds> retry_after;

    std::string description() const;
    // The platform error object: an http_error for an HTTP status, a
    // rest_exception for the client's own codes.
    std::exception_ptr error() const;
};

// The client's own codes of a batch part.
namespace rest_error_code {
// The batch answer holds no part for the query.
inline constexpr long batch_part_missing = -3001;
// The part's body could not be read as the query's resource.
inline constexpr long batch_part_unreadable = -3002;
}  // namespace rest_error_code

class rest_exception : public std::runtime_error {
  public:
    explicit rest_exception(rest_error error);
    const rest_error& error() const noexcept { return error_; }

  private:
    rest_error error_;
};

// The answer of a batch query, keyed by the request ids of its queries.
class batch_result : public rest_object {
  public:
    batch_result() : rest_object("batch", nullptr) {}

    std::map<std::string, rest_object_ptr> successes;
    std::map<std::string, rest_error> failures;
};

class rest_ticket;

// Called with the ticket, the bytes of the body sent so far and the bytes to
// send in all.
using rest_upload_progress =
    std::function<void(const std::shared_ptr<rest_ticket>&, std::uint64_t, std::uint64_t)>;

struct rest_execution_parameters {
    std::optional<bool> retry_enabled;            // the service's setting when unset
    std::optional<bool> should_fetch_next_pages;  // off when unset
    rest_upload_progress upload_progress;
};

// The compact JSON text of the value, written into a string of at least
// `expected` bytes reserved beforehand.
std::shared_ptr<const std::string> json_text(const nlohmann::json& value, std::size_t expected);

class rest_query {
  public:
    rest_query(rest_api api, std::string method_name, std::string http_method)
        : api_(api), method_name_(std::move(method_name)), http_method_(std::move(http_method)) {}
    virtual ~rest_query() = default;

    rest_api api() const noexcept { return api_; }
    const std::string& method_name() const noexcept { return method_name_; }
    const std::string& http_method() const noexcept { return http_method_; }

    // The resource path below the API's root ("users/me/threads"), with every
    // identifier percent-encoded.
    virtual std::string path() const = 0;
    // The URL parameters, in the order they are sent.
    virtual rest_parameters parameters() const { return {}; }
    // The JSON body, for methods that send one.
    virtual std::optional<nlohmann::json> body() const { return std::nullopt; }
    // The body as sent: body() serialised, none without a body.
    virtual std::shared_ptr<const std::string> body_text() const;
    // Whether sending the query twice does no more than sending it once. One
    // that is not (a send, a create) is sent again only when it cannot have
    // reached the server, or was refused with 429.
    virtual bool idempotent() const { return http_method_ != "POST"; }
    // What the exchange may cost in bytes and time.
    virtual http_limits limits() const { return http_limits::api(); }

    std::shared_ptr<rest_execution_parameters> execution_parameters;
    // Set by the client when the query is executed or put in a batch.
    std::string request_id;

  private:
    rest_api api_;
    std::string method_name_;
    std::string http_method_;
};

using rest_query_ptr = std::shared_ptr<rest_query>;

// A list method that pages: it takes a page token and a page size and its
// response carries the next page token.
class rest_list_query : public rest_query {
  public:
    using rest_query::rest_query;

    std::optional<std::string> page_token;
    std::optional<std::uint64_t> max_results;
    // The member of the response that holds the listed items.
    virtual std::string items_key() const = 0;

  protected:
    void add_paging(rest_parameters& out) const;
};

// Several queries of one API sent as one request; executed like one query.
class rest_batch_query : public rest_query {
  public:
    // The most queries Google takes in one batch request.
    static constexpr std::size_t max_queries = 100;

    rest_batch_query(rest_api api, std::vector<rest_query_ptr> queries);

    const std::vector<rest_query_ptr>& queries() const noexcept { return queries_; }
    std::string path() const override { return {}; }
    // Only as repeatable, and as large, as its members.
    bool idempotent() const override;
    http_limits limits() const override;

  private:
    std::vector<rest_query_ptr> queries_;
};

// One path segment, percent-encoded so that an identifier stays one segment.
std::string encode_path_segment(std::string_view segment);

}  // namespace platform
