// What a caller hands to a new composer window: recipients, attachments and
// optional subject and HTML. Plain data, built on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct VKOComposerAddress {
    std::string mail;
    std::string name;
    std::string unique_composer_addres_id;

    // Two addresses are the same recipient when their keys agree: letter case
    // and blanks around the mail and the name do not matter.
    bool operator==(const VKOComposerAddress& other) const {
        return unique_composer_addres_id == other.unique_composer_addres_id;
    }
};

struct VKOComposerAttachment {
    bool added_from_start = false;
    std::string original_attachment_zguid;
    std::string name;
    std::int64_t size = 0;
    bool is_internal = false;
    std::string content_id;
    std::string local_url;  // a file:// URL
    bool is_signature = false;

    // The stored row the file mirrors, else the file itself.
    const std::string& key() const {
        return original_attachment_zguid.empty() ? local_url : original_attachment_zguid;
    }
    bool operator==(const VKOComposerAttachment& other) const { return key() == other.key(); }
};

struct VKOComposerInfoBag {
    std::vector<VKOComposerAddress> ci_to;
    std::vector<VKOComposerAddress> ci_cc;
    std::vector<VKOComposerAddress> ci_bcc;
    std::vector<VKOComposerAttachment> ci_attachments;
    std::optional<std::string> custom_html;
    std::optional<std::string> custom_subject;
};
