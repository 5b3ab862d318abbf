// The wire form of a batch request: one multipart/mixed body of
// application/http parts, each a whole HTTP request, answered by a
// multipart/mixed body of whole HTTP responses whose Content-ID is the
// request's prefixed with "response-".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/google/rest_query.h"

namespace platform {

struct batch_request_part {
    std::string content_id;
    std::string method;
    std::string target;  // absolute path with its query: "/gmail/v1/users/me/threads/1"
    std::optional<std::string> json_body;
};

struct batch_response_part {
    std::string content_id;  // without the angle brackets and the "response-" prefix
    long status = 0;
    std::string reason;
    rest_parameters headers;
    std::string body;

    const std::string* header(std::string_view name) const;  // case-insensitive
};

// A boundary that cannot occur in JSON bodies by chance.
std::string make_batch_boundary();

std::string encode_batch_request(const std::vector<batch_request_part>& parts,
                                 std::string_view boundary);

// The boundary parameter of a multipart Content-Type, unquoted.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a batch answer into its parts. Throws std::runtime_error when the
// body is not a multipart answer of HTTP responses.
std::vector<batch_response_part> decode_batch_response(std::string_view content_type,
                                                       std::string_view body);

// The error object of a failed answer: the status, and the message and
// status text of Google's JSON error body when it has one.
rest_error rest_error_from_answer(long status, std::string_view reason, std::string_view body,
                                  const std::string* retry_after);

// Pairs the answer's parts with the batch's queries by request id: a 2xx part
// becomes a success holding the query's resource, any other status a failure
// with that status, a query without a part a failure with
// rest_error_code::batch_part_missing.
std::shared_ptr<batch_result> make_batch_result(const rest_batch_query& batch,
                                                std::vector<batch_response_part> parts);

}  // namespace platform
