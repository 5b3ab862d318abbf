// The fake's own form of an HTTP exchange, independent of the server library,
// so that a top-level request and a part of a batch go through one dispatch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_google {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct fake_request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without '?'
    header_list headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // All values of a query parameter, in order (labelIds=A&labelIds=B).
    std::vector<std::string> params(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
    // The body as JSON; throws a 400 google_error when it does not parse.
    nlohmann::json json_body() const;
};

struct fake_response {
    int status = 200;
    header_list headers;
    std::string content_type = "application/json; charset=UTF-8";
    std::string body;
    // The connection is closed without a complete answer.
    bool drop = false;

    static fake_response json(const nlohmann::json& value, int status = 200);
    static fake_response empty(int status = 204);
};

// A failure the services answer in Google's error form:
// {"error":{"code","message","errors":[{"message","domain","reason"}],"status"}}.
struct google_error {
    int code;
    std::string message;
    std::string reason;

    fake_response response() const;
};

std::string_view status_text(int code);

}  // namespace fake_google
