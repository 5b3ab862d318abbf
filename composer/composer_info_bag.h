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

    bool operator==(const VKOComposerAddress&) const = default;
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

    bool operator==(const VKOComposerAttachment&) const = default;
};

struct VKOComposerInfoBag {
    std::vector<VKOComposerAddress> ci_to;
    std::vector<VKOComposerAddress> ci_cc;
    std::vector<VKOComposerAddress> ci_bcc;
    std::vector<VKOComposerAttachment> ci_attachments;
    std::optional<std::string> custom_html;
    std::optional<std::string> custom_subject;
};
