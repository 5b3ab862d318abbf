// The JSON forms of Gmail's Message resource (minimal, metadata, full, raw)
// and the list parameters every list call shares.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/router.h"

namespace fake_google {

enum class message_format { minimal, metadata, full, raw };

// The format parameter; full when absent, 400 when unknown.
message_format format_param(const fake_request& request);

nlohmann::json message_json(const fake_message& m, message_format format,
                            const std::vector<std::string>& metadata_headers = {});

// pageToken, maxResults, labelIds, includeSpamTrash and q.
list_request list_params(const fake_request& request);

// The uploaded message of a Draft or Message body: message.raw (base64url),
// and message.threadId. 400 when raw is missing or not base64.
struct upload {
    std::string raw;
    std::string thread_id;
};
upload message_upload(const nlohmann::json& message);

std::vector<std::string> string_list(const nlohmann::json& body, const char* key);

}  // namespace fake_google
