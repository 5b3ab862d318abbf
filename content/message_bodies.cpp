// Bodies and attachment rows of an imported message.
#include <algorithm>
#include <limits>

#include "content/attachment_utility.h"
#include "content/gmail_json.h"
#include "content/mail_text.h"
#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"

namespace {

// A tree deeper than this is hostile: its deeper parts are not walked.
constexpr std::size_t max_part_depth = 64;

std::string declared_charset(const nlohmann::json& part) {
    const auto* headers = gmail_json::member(part, "headers");
    if (!headers || !headers->is_array()) return {};
    std::string charset;
    for (const auto& header : *headers) {
        auto name = gmail_json::text(header, "name");
        if (!name || mail_text::ascii_lower(*name) != "content-type") continue;
        charset =
            mail_text::charset_of_content_type(gmail_json::text(header, "value").value_or(""));
    }
    return charset;
}

std::int16_t raised(std::int16_t counter) {
    return counter < std::numeric_limits<std::int16_t>::max() ? counter + 1 : counter;
}

}  // namespace

std::vector<const nlohmann::json*> VKOMessageUtility::flatten_parts(const nlohmann::json& part) {
    std::vector<const nlohmann::json*> out;
    // Depth first, parents before children, without recursion: a hostile
    // message can nest parts deeply.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&part, 0}};
    while (!stack.empty()) {
        auto [p, depth] = stack.back();
        stack.pop_back();
        out.push_back(p);
        const auto* children = gmail_json::member(*p, "parts");
        if (!children || !children->is_array() || depth >= max_part_depth) continue;
        for (auto it = children->rbegin(); it != children->rend(); ++it)
            if (it->is_object()) stack.emplace_back(&*it, depth + 1);
    }
    return out;
}

bool VKOMessageUtility::parse_body_parts(const std::shared_ptr<VKOMessage>& message,
                                         const nlohmann::json& gmail_message,
                                         platform::entity::transaction& tx) {
    const auto* payload = gmail_json::payload(gmail_message);
    if (!payload) return false;
    std::string text, html;
    std::vector<std::shared_ptr<VKOAttachment>> attachments;
    for (const auto* part : flatten_parts(*payload)) {
        const auto* body = gmail_json::member(*part, "body");
        if (!body || !body->is_object()) continue;
        if (auto size = gmail_json::member(*body, "size"); size && size->is_number() && *size == 0)
            continue;
        auto type = mail_text::ascii_lower(gmail_json::text(*part, "mimeType").value_or(""));
        auto file_name = gmail_json::text(*part, "filename").value_or("");
        auto attachment_id = gmail_json::text(*body, "attachmentId").value_or("");
        auto data = gmail_json::text(*body, "data").value_or("");
        bool candidate = file_name.empty() && attachment_id.empty() && !data.empty();
        if (candidate && (type == "text/plain" || type == "text/html")) {
            // A damaged body still shows what can be read; in the charset it
            // declares, or the fallbacks when that is wrong or missing.
            auto bytes = mail_text::decode_base64url(data, true).value_or("");
            auto decoded =
                mail_text::body_to_utf8(bytes, declared_charset(*part), type == "text/html");
            (type == "text/plain" ? text : html) += decoded;
            continue;
        }
        if (auto row = VKOAttachmentUtility::create_attachment_from_part(message, *part, tx))
            attachments.push_back(std::move(row));
    }
    message->set_text(text);
    message->set_html(html);
    for (auto& row : attachments) {
        if (row->external() == 1)
            message->set_attachmentExternalCount(raised(message->attachmentExternalCount()));
        else
            message->set_attachmentInternalCount(raised(message->attachmentInternalCount()));
        message->set_attachmentCount(raised(message->attachmentCount()));
        message->add_attachments(row);
    }
    return true;
}
