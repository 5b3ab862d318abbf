// A local draft as a composer message and back.
//
// Opening: the composer gets a folder of its own (the composer render folder
// and the draft's zguid), made afresh; every usable attachment file is copied
// there first, under a free name, and each "cid:" reference of the body is
// then pointed at its own copy, so two images of one name each show their
// file. `html` holds the body only; the editor page wraps it.
//
// Saving: inside the store's write transaction, the recipients, subject,
// body, snippet, attachment rows and counters, sender and signature are
// written into the draft. Rows are matched by key, so an unchanged file is
// neither copied nor given a new row. Files of removed rows are deleted once
// the transaction has committed.
//
// Attachment names become one safe path component inside their folder;
// copies are created exclusively from sources that may not be links.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composer/message/composer_message.h"

namespace platform::entity {
class transaction;
}
namespace platform::html {
class document;
}
class VKOAddress;
class VKOAttachment;
class VKOBase;
class VKOContact;
class VKOLocalMessage;

// The body of a save worked out before its transaction, so that the store's
// writer is not held while a large page is parsed and written out.
struct VKOPreparedDraftBody {
    std::optional<std::string> snippet;  // none when the text could not be read
    // The parser's serialisation with the images of the files the draft
    // already has pointed at their content ids, and the (key, content id)
    // pairs it assumed: valid while the save keeps exactly those rows.
    std::string linked_html;
    std::vector<std::pair<std::string, std::string>> linked;
};

class VKOComposerProxyMessageUtility {
  public:
    using transaction = platform::entity::transaction;

    // Main thread, with the main context's draft. Throws the message's own
    // failure, render_error::missing_render_path, or the file system's error.
    static std::shared_ptr<VKOComposerProxyMessage> create_composer_message(
        const std::shared_ptr<VKOLocalMessage>& draft);
    // A copy of the row's file in the folder; none (logged, except for a
    // missing file) when it cannot be made or the row is not downloaded.
    // Writes the editor page of the message, the composer template around its
    // body, as "composer_render.html" in its folder (atomically) and returns
    // the file. Throws render_error::missing_render_path without a folder,
    // the template's error, or the write error. Defined with the editor.
    static std::filesystem::path load_composer_render(const VKOComposerMessageProtocol& message);
    static std::optional<VKOComposerAttachment> create_composer_attachment(
        const VKOAttachment& attachment, const std::filesystem::path& folder);
    static std::optional<VKOComposerAddress> create_composer_contact(
        const std::shared_ptr<VKOContact>& contact);

    static void update_draft_from_composer(const std::shared_ptr<VKOLocalMessage>& draft,
                                           VKOComposerProxyMessage& message, transaction& tx);
    // The first half, outside any transaction: parses the body (the parser's
    // error is thrown), reads its text, drops the inline images it no longer
    // shows from the message and links the images of the existing rows.
    static VKOPreparedDraftBody prepare_draft_body(VKOComposerProxyMessage& message);
    // The second half, inside the transaction.
    static void write_draft(const std::shared_ptr<VKOLocalMessage>& draft,
                            VKOComposerProxyMessage& message, const VKOPreparedDraftBody& body,
                            transaction& tx);
    static std::vector<std::shared_ptr<VKOAddress>> update_draft_addresses(
        const std::shared_ptr<VKOLocalMessage>& draft, const VKOComposerProxyMessage& message,
        recipient_type kind, transaction& tx);
    // The owner (a message or a signature) gets the rows of `attachments`:
    // kept where a row has the attachment's key, made (and the zguid written
    // back into the attachment) where none has, deleted with their files
    // where no attachment names them. data_error::missing_attachment for any
    // other owner.
    static std::vector<std::shared_ptr<VKOAttachment>> sync_attachments(
        const std::shared_ptr<VKOBase>& owner,
        const std::vector<std::shared_ptr<VKOAttachment>>& rows,
        std::vector<VKOComposerAttachment>& attachments, transaction& tx);
    // draft_error::missing_sender when the sender's account is gone.
    static void update_draft_sender(const std::shared_ptr<VKOLocalMessage>& draft,
                                    const VKOComposerProxyMessage& message, transaction& tx);

    // The inline attachments no image of the document shows, in order.
    static std::vector<VKOComposerAttachment> unreferenced_internal_attachments(
        const std::vector<VKOComposerAttachment>& attachments, platform::html::document& document);
    // Takes the given attachments (by key) out of the list.
    static void remove_objects(std::vector<VKOComposerAttachment>& list,
                               const std::vector<VKOComposerAttachment>& objects);
    // The document serialised with each image of an attachment's file
    // pointed at its row's content id.
    static std::string link_rows_to_html(platform::html::document& document,
                                         const std::vector<std::shared_ptr<VKOAttachment>>& rows,
                                         const std::vector<VKOComposerAttachment>& attachments);
    // The address by which the body's page, loaded from the composer folder,
    // reaches a copy in it: the file name with its reserved characters
    // escaped, once.
    static std::string copy_address(const std::string& file_name);
    // `body` with each "cid:" reference to the content id pointed at the
    // file's copy_address; false when the body had none.
    static bool link_content_id(std::string& body, const std::string& content_id,
                                const std::string& file_name);
    // The rows in the order they were stored.
    template <class T>
    static std::vector<std::shared_ptr<T>> in_row_order(std::vector<std::shared_ptr<T>> rows) {
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a->row_id() < b->row_id(); });
        return rows;
    }
};
