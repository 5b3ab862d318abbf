// One stored message as HTML for the pages of the thread viewer and for
// printing: its block (flags, header fields, address blocks, dates), its
// body (the HTML body cleaned on an allow-list, or the text body as HTML;
// quotes and signatures split off when asked), its inline images pointed at
// copies beside the page, and one entry per attachment.
//
// Templates are filled in one pass: every placeholder is replaced where it
// stands in the template, and no value is ever scanned again, so a subject or
// a body that spells a placeholder shows as written. Texts from mail are
// HTML-escaped before they go in.
//
// Each body is a document of its own, written beside the page and shown in a
// sandboxed frame of the page (mail_frame): no rule, box or name of a mail
// reaches the page around it or another mail, whatever the mail's style
// sheets hold. Received HTML is changed only as a parsed document, after the
// cleaner has run on it, and serialised once: as a second wall the cleaner
// prefixes the mail's own names and scopes its styles to its own root by a
// class no other mail carries, and the inline images are then pointed at
// their copies through the document, never by editing text.
//
// Copies of attachment files beside a page are keyed by the attachment's
// zguid ("<zguid>/<name>" below the render folder), so two messages' images
// of the same name never meet.
//
// Everything here reads live rows: call it inside the caller's store
// transaction. Nothing keeps state between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html/html_document.h"

class VKOAddress;
class VKOAttachment;
class VKOAttachmentShadow;
class VKOMessage;

// A template's placeholders with their values, in the order they are
// listed; where two could match at one place the first listed wins.
using placeholder_values = std::vector<std::pair<std::string, std::string>>;

// `text` with every occurrence of each placeholder replaced by its value,
// in a single pass over the text.
std::string fill_placeholders(std::string_view text, const placeholder_values& values);

// What a page shows of a message's body: the frame of the body's own
// document followed by the attachment entries, whether quoted parts or
// signatures were split off, and that document with the file it was written
// to.
class VKOHtmlRenderResult {
  public:
    std::string html;
    bool has_quote = false;
    std::string document;
    std::filesystem::path document_file;
};

// Where an inline attachment is referred to in a body: the element and its
// image address attribute ("src", "background") that holds "cid:" and the
// attachment's content id or file name.
struct VKOInternalAttachmentReference {
    platform::html::element element;
    std::string attribute;
};

class VKOHtmlRenderUtility {
  public:
    static constexpr const char* spinner_image = "../Assets/spinner.gif";
    static constexpr const char* attachment_scheme = "kovaattachment://";
    // The classes of a mail's frame and of the element of its document that
    // stands for the mail's body; neither starts with the mail's name prefix.
    // Each root also carries a class of its own mail (mail_scope_class), the
    // only one its style rules are scoped to.
    static constexpr const char* mail_box_class = "message-body";
    static constexpr const char* mail_root_class = "message-body-root";
    // Marks the quoted parts and signatures of a mail shown whole, which the
    // page's quote toggle hides and shows.
    static constexpr const char* quote_class = "kova-quote";

    // --- message blocks ---

    // The block of one message from the `message` template. `remote_images`
    // 1 lets the message load remote images; any other value blocks them.
    static std::string render_message(VKOMessage& message,
                                      const std::filesystem::path& render_folder, bool visible,
                                      bool can_toggle, bool selected, std::int64_t remote_images);
    // The template with the header placeholders filled;
    // data_error::missing_message without a message.
    static std::string message_header_html(VKOMessage* message, std::string_view html,
                                           bool table_mode, bool can_toggle);
    // The header placeholders with their values, for templates that fill more
    // in the same pass.
    static placeholder_values message_header_values(VKOMessage* message, bool table_mode,
                                                    bool can_toggle);
    static std::string addresses_html(const std::vector<std::shared_ptr<VKOAddress>>& addresses,
                                      std::string_view html, bool short_form);
    // The message date in the medium and in the long relative style of the
    // user's locale, in the current time zone.
    static std::string format_date(std::int64_t seconds_since_epoch, bool header);

    // --- bodies ---

    // Writes the body's document into `render_folder` (named after the
    // message and the flags, replacing an earlier one). Remote images load
    // only when `allow_remote_images`; with `lazy_frame` the frame loads its
    // document only once it is shown.
    static VKOHtmlRenderResult message_body_html(VKOMessage& message,
                                                 const std::filesystem::path& render_folder,
                                                 bool only_quote, bool split_quote,
                                                 bool allow_remote_images = false,
                                                 bool lazy_frame = false);
    // The received HTML's body cleaned (its head left out), its style rules scoped
    // to the root of class `scope_class`; with `strip_quotes` or `only_quote`
    // the first match of each quote and signature selector is taken out (and,
    // with `only_quote`, is all that is returned). The flag tells whether a
    // part was found. Unparseable HTML gives no HTML at all.
    static std::pair<std::string, bool> split_quote_html(std::string_view html, bool strip_quotes,
                                                         bool only_quote,
                                                         std::string_view scope_class,
                                                         bool allow_remote_images = false);
    // A text body as an HTML document that keeps its line breaks.
    static std::string plain_text_to_html(std::string_view text);
    // The class that sets the message's box apart from every other box of a
    // page: made from its zguid, or new each time for a row without one.
    static std::string mail_scope_class(VKOMessage& message);
    // The body's HTML as a document of its own, after our style sheets for
    // mail (`css`); its root carries `scope_class`, the class its style rules
    // were scoped to.
    static std::string mail_document(std::string_view body_html, std::string_view scope_class,
                                     std::string_view css);
    // The frame of the page that shows the document `file_name` beside the
    // page: no script, form, pop-up, plug-in or navigation of the page runs
    // in it; only the page's own script may read it.
    static std::string mail_frame(std::string_view file_name, bool lazy = false);
    // Copies the attachment's file beside the page, where its preview loads
    // from; true when the copy is in place.
    static bool copy_image_attach(const VKOAttachmentShadow& shadow,
                                  const std::filesystem::path& render_folder);
    // The same for a file known by the attachment's zguid and name: an
    // attachment of a message file, which has no Gmail id, has no snapshot.
    static bool copy_image_attach(std::string_view zguid, std::string_view name,
                                  const std::filesystem::path& file,
                                  const std::filesystem::path& render_folder);

    // --- attachment links and entries ---

    // "kovaattachment://" + the standard Base64 of the zguid.
    static std::string attachment_link(std::string_view zguid);
    // The zguid a link names, or none.
    static std::optional<std::string> attachment_zguid(std::string_view link);
    // The attachment a clicked link names, only when it belongs to one of the
    // messages on the page; none for anything else.
    static std::shared_ptr<VKOAttachment> attachment_for_link(
        std::string_view link, const std::vector<std::shared_ptr<VKOMessage>>& shown);
    // The copy of an attachment's file beside a page (below the render
    // folder), and the page's relative address of it.
    static std::filesystem::path render_copy_path(const std::filesystem::path& render_folder,
                                                  std::string_view zguid, std::string_view name);
    static std::string render_copy_address(std::string_view zguid, std::string_view name);

    static std::string attachment_html(std::string_view zguid, std::string_view name,
                                       std::string_view path);
    // The content id an image address names when it is a "cid:" address
    // (the scheme in any case, blanks around it): as written, and
    // percent-decoded when that differs; none for any other address.
    static std::vector<std::string> content_id_references(const std::string& value);
    // The image addresses of the cleaned body that refer to the attachment
    // by its content id, else those that refer to it by its file name; a
    // picture may be shown at more than one place.
    static std::vector<VKOInternalAttachmentReference> look_for_internal_attachment(
        const platform::html::document& body, const VKOAttachment& attachment);
    // Points each attachment's references in the cleaned body at the copy of
    // its file beside the page (or the spinner) and gives each element the
    // attachment's id. Returns the entries of the attachments the body does
    // not refer to (with `append_unreferenced`), which go after the body.
    static std::string link_internal_attachments(
        platform::html::document& body, const std::filesystem::path& render_folder,
        const std::vector<std::shared_ptr<VKOAttachment>>& attachments, bool append_unreferenced,
        bool copy_files);
};
