// The Internet message of a draft, for the Gmail drafts API: headers, the
// text and HTML bodies, the inline images the HTML shows (rewritten to
// "cid:" references) and the regular attachments, as one RFC 5322 message
// with MIME bodies built with GMime.
//
// What a draft holds is the user's, but names, subjects and addresses may
// have come from received mail: no value can start a header of its own, and
// no local file path leaves the machine in an image source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "platform/html/html_document.h"
#include "platform/mime/mime_support.h"
#include "store/model/enums.h"

class VKOAddress;
class VKOAttachment;
class VKOLocalMessage;
class VKOLocalMessageShadow;
class VKOMessage;

// A display name and a mailbox for the message builder.
struct VKOMimeAddress {
    std::string name;
    std::string mail;
};

// One attachment row with what the builder and the HTML linker need.
class VKOMimeAttachment {
  public:
    // Throws what VKOPathUtility::attachment_file_path throws.
    static VKOMimeAttachment init(const std::shared_ptr<VKOAttachment>& row,
                                  platform::mime::object_ptr<GMimePart> part = nullptr);

    std::shared_ptr<GMimePart> mco_attach;  // absent when the record only links HTML
    std::shared_ptr<VKOAttachment> vko_attach;
    std::optional<std::string> content_id;
    std::optional<std::string> file_name;
    std::optional<std::string> file_path;
};

class VKOMimeUtility {
  public:
    // Extensions no inline part may carry.
    static const std::set<std::string>& forbidden_extensions();

    // The message bytes of a live draft; call inside its store transaction.
    // Throws data_error::missing_account, ::missing_email, or the HTML
    // parser's error.
    static std::string build_mime(VKOLocalMessage& draft, std::int16_t include_attachments);
    static std::vector<VKOMimeAddress> message_addresses(const VKOMessage& message,
                                                         recipient_type type);
    static std::optional<VKOMimeAddress> mime_address(const VKOAddress& address);
    static std::optional<VKOMimeAttachment> mime_attachment(
        const std::shared_ptr<VKOAttachment>& row);
    // The row's part, inline (with its content id) or as an attachment.
    static std::optional<VKOMimeAttachment> mime_part_of(const std::shared_ptr<VKOAttachment>& row,
                                                         bool inline_part);
    static std::optional<platform::html::element> find_img_element(
        const std::vector<platform::html::element>& images, const std::string& prefix,
        const std::string& file_name, const std::string& file_path);

    // The "raw" resource of the drafts API; "threadId" only for replies.
    static nlohmann::json gmail_message_for_raw(const VKOLocalMessageShadow& draft,
                                                const std::string& bytes);
};

// Points the first image of each record's file at its content id and
// returns the document as HTML. Throws html_error when it cannot serialise.
std::string link_attachments_to_html(platform::html::document& document,
                                     const std::vector<VKOMimeAttachment>& attachments);
// Whether an image of the document shows the file.
bool find_attachment(platform::html::document& document, const std::filesystem::path& file);

// The message bytes of a draft snapshot, built in a store transaction that
// changes nothing. Needs `draft`; draft_error::missing_draft without it or
// when the draft is gone, else build_mime's errors. May run twice. The bytes
// are shared, never copied: whoever reads the result holds the one buffer.
class VKOCreateMimeDataOperation : public VKODataOperation<std::shared_ptr<const std::string>> {
  public:
    std::shared_ptr<VKOLocalMessageShadow> draft;
    std::int16_t include_attachments = 1;

    std::shared_ptr<const std::string> data(platform::entity::transaction& tx) override;
};
