/*
 * Translates between Gmail's wire format and the mailbox's types. On the way in, request
 * parameters and JSON bodies become a message_format, a list_request, an upload or a list of
 * strings, and bad values are thrown as google_error 400 before a handler acts on them. On the way
 * out, message_json writes the fields common to all formats and then adds a payload or the raw
 * text, using part_json to walk the MIME tree. The functions keep no state and don't change the
 * message they format.
 */
#include "tests/fake_google/fake/services/message_format.h"

#include <algorithm>

#include "tests/fake_google/fake/util.h"

namespace fake_google {

message_format format_param(const fake_request& request) {
    auto f = request.param("format").value_or("full");
    if (f == "minimal") return message_format::minimal;
    if (f == "metadata") return message_format::metadata;
    if (f == "full") return message_format::full;
    if (f == "raw") return message_format::raw;
    throw google_error{400, "Invalid value at 'format'", "invalidArgument"};
}

namespace {
// An empty filter means all headers. Otherwise names are compared without regard to case, so a
// filter of "subject" keeps "Subject"; the output keeps the message's own spelling, order and
// repeated headers.
nlohmann::json headers_json(const header_list& headers, const std::vector<std::string>& only) {
    auto out = nlohmann::json::array();
    for (const auto& [name, value] : headers) {
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const auto& h) {
                return to_lower(h) == to_lower(name);
            }))
            continue;
        out.push_back({{"name", name}, {"value", value}});
    }
    return out;
}

// Recurses through the MIME tree, giving each part one of three bodies: a container has size 0 and
// child parts, an attachment has its id and size, and any other part carries its data inline.
nlohmann::json part_json(const mime_part& p) {
    nlohmann::json out = {{"partId", p.part_id},
                          {"mimeType", p.mime_type},
                          {"filename", p.filename},
                          {"headers", headers_json(p.headers, {})}};
    if (p.multipart) {
        out["body"] = {{"size", 0}};
        auto parts = nlohmann::json::array();
        for (const auto& child : p.parts) parts.push_back(part_json(child));
        out["parts"] = parts;
    } else if (!p.attachment_id.empty()) {
        // The bytes are left out on purpose: the client takes attachmentId to the attachments.get
        // route to fetch them.
        out["body"] = {{"attachmentId", p.attachment_id}, {"size", p.data.size()}};
    } else {
        out["body"] = {{"size", p.data.size()}};
        if (!p.data.empty()) out["body"]["data"] = base64url_encode(p.data);
    }
    return out;
}
}  // namespace

nlohmann::json message_json(const fake_message& m, message_format format,
                            const std::vector<std::string>& metadata_headers) {
    nlohmann::json out = {{"id", m.id},
                          {"threadId", m.thread_id},
                          {"labelIds", m.label_ids},
                          {"snippet", m.snippet},
                          {"sizeEstimate", m.raw.size()},
                          {"historyId", std::to_string(m.history_id)},
                          {"internalDate", std::to_string(m.internal_date)}};
    switch (format) {
        case message_format::minimal:
            break;
        // Describes only the top-level part and its filtered headers, with no body and no child
        // parts.
        case message_format::metadata:
            out["payload"] = {
                {"partId", m.parsed.payload.part_id},
                {"mimeType", m.parsed.payload.mime_type},
                {"filename", m.parsed.payload.filename},
                {"headers", headers_json(m.parsed.payload.headers, metadata_headers)}};
            break;
        case message_format::full:
            out["payload"] = part_json(m.parsed.payload);
            break;
        case message_format::raw:
            out["raw"] = base64url_encode(m.raw);
            break;
    }
    return out;
}

list_request list_params(const fake_request& request) {
    list_request out;
    out.label_ids = request.params("labelIds");
    out.q = request.param("q").value_or("");
    out.include_spam_trash = request.param("includeSpamTrash").value_or("false") == "true";
    out.page_token = request.param("pageToken").value_or("");
    // Without maxResults the default of list_request stands.
    if (auto max = request.param("maxResults")) {
        try {
            out.max_results = static_cast<std::size_t>(std::stoul(*max));
        } catch (const std::exception&) {
            throw google_error{400, "Invalid value at 'max_results'", "invalidArgument"};
        }
    }
    return out;
}

// Takes the message object itself, the one that holds "raw". The checks run in order: raw must be
// a string, must decode, and must not decode to nothing.
upload message_upload(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("raw") || !message["raw"].is_string())
        throw google_error{400, "Missing draft message", "invalidArgument"};
    upload out;
    try {
        out.raw = base64url_decode(message["raw"].get<std::string>());
    } catch (const std::invalid_argument&) {
        throw google_error{400, "Invalid value at 'message.raw'", "invalidArgument"};
    }
    if (out.raw.empty()) throw google_error{400, "Missing draft message", "invalidArgument"};
    // Optional: without a string threadId the field stays empty.
    if (message.contains("threadId") && message["threadId"].is_string())
        out.thread_id = message["threadId"].get<std::string>();
    return out;
}

// A missing key gives an empty list, but a key that is present with something other than an array,
// null included, is a 400 that names the key.
std::vector<std::string> string_list(const nlohmann::json& body, const char* key) {
    std::vector<std::string> out;
    if (!body.contains(key)) return out;
    if (!body[key].is_array())
        throw google_error{400, std::string("Invalid value at '") + key + "'", "invalidArgument"};
    for (const auto& v : body[key]) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace fake_google
