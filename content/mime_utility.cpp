#include "content/mime_utility.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "content/address_utility.h"
#include "content/message_id_utility.h"
#include "platform/foundation/file_system.h"
#include "platform/google/oauth_pkce.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/message_shadow.h"
#include "store/thread_utility.h"

namespace {

using platform::html::document;
using platform::html::element;
using platform::mime::object_ptr;

// Image sources may carry this in front of a file name.
constexpr const char* asset_prefix = "TYPO_ASSET_KEY/";

// A header value on one line: line breaks and other control characters
// become blanks, so no value can start a header of its own.
std::string header_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(c < 0x20 && c != '\t' ? ' ' : static_cast<char>(c));
    return out;
}

// An address or a message id: no blanks, controls or brackets.
std::string token_text(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        if (c > 0x20 && c != 0x7F && c != '<' && c != '>') out.push_back(static_cast<char>(c));
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
    return text;
}

std::string without_prefix(std::string source) {
    if (source.rfind(asset_prefix, 0) == 0) source.erase(0, std::strlen(asset_prefix));
    return source;
}

// Whether an image source names the file: the editor writes the name as an
// address, with its reserved characters escaped once; a reopened draft's
// body holds it as written.
bool names_file(const std::string& source, const std::string& file_name,
                const std::string& file_path) {
    if (source == file_name || source == file_path) return true;
    std::unique_ptr<char, decltype(&g_free)> plain(g_uri_unescape_string(source.c_str(), nullptr),
                                                   g_free);
    return plain && (file_name == plain.get() || file_path == plain.get());
}

// Sources an uploaded message may keep: everything else names a file on
// this machine.
bool is_portable_source(const std::string& source) {
    std::string value = lower(source);
    for (const char* scheme : {"cid:", "http:", "https:", "data:"})
        if (value.rfind(scheme, 0) == 0) return true;
    return false;
}

void remove_local_images(document& html) {
    for (auto& image : html.elements("img")) {
        auto source = image.attribute("src");
        if (source && !is_portable_source(*source)) image.remove();
    }
}

// The part reads its data from the open file when the message is written, so
// attachments never sit in memory whole.
object_ptr<GMimePart> part_from_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    object_ptr<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns the descriptor
    char head[4096];
    ssize_t read = ::pread(fd, head, sizeof head, 0);
    if (read < 0) return nullptr;
    std::string name = file.filename().string();
    gboolean uncertain = FALSE;
    gchar* guessed = g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head),
                                          static_cast<gsize>(read), &uncertain);
    gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    std::string type = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    auto slash = type.find('/');
    if (slash == std::string::npos) type = "application/octet-stream", slash = type.find('/');
    object_ptr<GMimePart> part(
        g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str()));
    object_ptr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_part_set_filename(part.get(), header_text(name).c_str());
    return part;
}

object_ptr<GMimeTextPart> text_part(const char* subtype, const std::string& text) {
    object_ptr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    g_mime_text_part_set_text(part.get(), text.c_str());
    auto encoding = g_mime_part_get_best_content_encoding(GMIME_PART(part.get()),
                                                          GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), encoding);
    return part;
}

void add_list(GMimeMessage* message, GMimeAddressType type,
              const std::vector<VKOMimeAddress>& addresses) {
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    for (auto& address : addresses) {
        object_ptr<InternetAddress> mailbox(
            internet_address_mailbox_new(address.name.c_str(), address.mail.c_str()));
        internet_address_list_add(list, mailbox.get());
    }
}

std::string ids_text(const std::vector<std::shared_ptr<VKOMessageId>>& rows) {
    std::string text;
    for (auto& row : rows) {
        auto id = row->messageId();
        if (!id) continue;
        std::string clean = token_text(*id);
        if (clean.empty()) continue;
        if (!text.empty()) text += ' ';
        text += "<" + clean + ">";
    }
    return text;
}

// A reply's References, oldest first as RFC 5322 lists them: the message
// replied to last, after its own References. The draft keeps their order
// as made for it; ids it does not list (a draft stored before the order was
// kept) go first, ordered by the messages they name: ids of messages not
// held here (ancestors seen only through the others), then the held ones by
// the time Gmail received them.
std::vector<std::shared_ptr<VKOMessageId>> references_in_order(VKOMessage& draft) {
    auto rows = draft.references();
    const auto listed = VKOMessageIdUtility::split_ids(draft.referencesText().value_or(""));
    auto position = [&](const std::shared_ptr<VKOMessageId>& row) {
        const auto id = token_text(row->messageId().value_or(""));
        return static_cast<std::ptrdiff_t>(std::find(listed.begin(), listed.end(), id) -
                                           listed.begin());
    };
    std::set<std::int64_t> parents;
    for (const auto& row : draft.inReplyTo()) parents.insert(row->row_id());
    auto rank = [&](const std::shared_ptr<VKOMessageId>& row) {
        // The same mail may be held in several accounts: the first received.
        const auto held = row->messages();
        std::optional<platform::entity::date> when;
        for (const auto& message : held) {
            auto received = message->internal_date() ? message->internal_date() : message->date();
            if (received && (!when || *received < *when)) when = received;
        }
        const auto listed_at = position(row);
        const bool unlisted = listed_at == static_cast<std::ptrdiff_t>(listed.size());
        return std::tuple(!unlisted, listed_at, parents.contains(row->row_id()), !held.empty(),
                          when.value_or(platform::entity::date{}));
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return rows;
}

// text/plain and text/html (with its related parts) as alternatives, and
// the regular attachments after them in a multipart/mixed.
object_ptr<GMimeObject> build_body(const std::string& text, const std::optional<std::string>& html,
                                   const std::vector<VKOMimeAttachment>& related,
                                   const std::vector<VKOMimeAttachment>& attachments) {
    object_ptr<GMimeObject> html_entity;
    if (html) {
        auto html_part = text_part("html", *html);
        if (related.empty()) {
            html_entity.reset(GMIME_OBJECT(html_part.release()));
        } else {
            object_ptr<GMimeMultipart> group(g_mime_multipart_new_with_subtype("related"));
            // The root is the first part; "type" names it for readers (RFC 2387).
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(group.get()), "type",
                                                     "text/html");
            g_mime_multipart_add(group.get(), GMIME_OBJECT(html_part.get()));
            for (auto& record : related)
                g_mime_multipart_add(group.get(), GMIME_OBJECT(record.mco_attach.get()));
            html_entity.reset(GMIME_OBJECT(group.release()));
        }
    }
    object_ptr<GMimeObject> body;
    if (!text.empty() && html_entity) {
        object_ptr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
        auto plain = text_part("plain", text);
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
        g_mime_multipart_add(alternative.get(), html_entity.get());
        body.reset(GMIME_OBJECT(alternative.release()));
    } else if (html_entity) {
        body = std::move(html_entity);
    } else {
        body.reset(GMIME_OBJECT(text_part("plain", text).release()));
    }
    // Inline parts without an HTML body to show them travel as attachments.
    std::vector<const VKOMimeAttachment*> rest;
    if (!html)
        for (auto& record : related) rest.push_back(&record);
    for (auto& record : attachments) rest.push_back(&record);
    if (rest.empty()) return body;
    object_ptr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), body.get());
    for (auto record : rest)
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(record->mco_attach.get()));
    return object_ptr<GMimeObject>(GMIME_OBJECT(mixed.release()));
}

std::string serialize(object_ptr<GMimeMessage> message) {
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    std::string result = platform::mime::write_to_string(GMIME_OBJECT(message.get()), options);
    g_mime_format_options_free(options);
    return result;
}

}  // namespace

VKOMimeAttachment VKOMimeAttachment::init(const std::shared_ptr<VKOAttachment>& row,
                                          object_ptr<GMimePart> part) {
    VKOMimeAttachment record;
    record.file_path = VKOPathUtility::attachment_file_path(*row).string();
    record.mco_attach = std::shared_ptr<GMimePart>(part.release(), platform::mime::object_unref());
    record.vko_attach = row;
    record.content_id = row->contentId();
    record.file_name = row->name();
    return record;
}

const std::set<std::string>& VKOMimeUtility::forbidden_extensions() {
    static const std::set<std::string> extensions = {
        "ade", "adp", "bat", "chm", "cmd", "com", "cpl", "exe", "hta", "ins",
        "isp", "jse", "lib", "mde", "msc", "msp", "mst", "pif", "scr", "sct",
        "shb", "sys", "vb",  "vbe", "vbs", "vxd", "wsc", "wsf", "wsh"};
    return extensions;
}

std::optional<VKOMimeAddress> VKOMimeUtility::mime_address(const VKOAddress& address) {
    auto mail = address.mail();
    std::string clean = mail ? token_text(*mail) : "";
    if (clean.empty()) {
        log_warn("mco_address missing mail " + address.zguid().value_or(""));
        return std::nullopt;
    }
    return VKOMimeAddress{header_text(address.fullName().value_or("")), clean};
}

std::vector<VKOMimeAddress> VKOMimeUtility::message_addresses(const VKOMessage& message,
                                                              recipient_type type) {
    std::vector<VKOMimeAddress> result;
    for (auto& row : VKOAddressUtility::addresses_of_type(message, type))
        if (auto address = mime_address(*row)) result.push_back(std::move(*address));
    return result;
}

std::optional<VKOMimeAttachment> VKOMimeUtility::mime_attachment(
    const std::shared_ptr<VKOAttachment>& row) {
    return mime_part_of(row, row->external() == 0);
}

std::optional<VKOMimeAttachment> VKOMimeUtility::mime_part_of(
    const std::shared_ptr<VKOAttachment>& row, bool inline_part) {
    std::filesystem::path file;
    try {
        file = VKOPathUtility::attachment_file_path(*row);
    } catch (const std::exception& error) {
        log_error(std::string("cannot create path mco_attachment ") + error.what());
        return std::nullopt;
    }
    auto part = part_from_file(file);
    if (!part) {
        log_error("cannot create mco_attachment");
        return std::nullopt;
    }
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), inline_part
                                                                ? GMIME_DISPOSITION_INLINE
                                                                : GMIME_DISPOSITION_ATTACHMENT);
    if (inline_part) {
        g_mime_object_set_content_id(GMIME_OBJECT(part.get()),
                                     token_text(row->contentId().value_or("")).c_str());
        std::string name = file.filename().string();
        auto dot = name.rfind('.');
        std::string extension = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
        if (forbidden_extensions().count(extension)) {
            log_warn("forbidden attachment " + name);
            return std::nullopt;
        }
    }
    try {
        return VKOMimeAttachment::init(row, std::move(part));
    } catch (const std::exception& error) {
        log_error(std::string("cannot create path mco_attachment ") + error.what());
        return std::nullopt;
    }
}

std::optional<element> VKOMimeUtility::find_img_element(const std::vector<element>& images,
                                                        const std::string& prefix,
                                                        const std::string& file_name,
                                                        const std::string& file_path) {
    for (auto& image : images) {
        std::string source = image.attribute("src").value_or("");
        if (!prefix.empty() && source.rfind(prefix, 0) == 0) source.erase(0, prefix.size());
        if (names_file(source, file_name, file_path)) return image;
    }
    return std::nullopt;
}

std::string link_attachments_to_html(document& html,
                                     const std::vector<VKOMimeAttachment>& attachments) {
    auto images = html.elements("img");
    for (auto& record : attachments) {
        if (!record.content_id) {
            log_warn("link_attachments_to_html missing contentID");
            continue;
        }
        if (!record.file_name) {
            log_warn("link_attachments_to_html missing file_name");
            continue;
        }
        if (!record.file_path) {
            log_warn("link_attachments_to_html missing file_path");
            continue;
        }
        for (auto& image : images) {
            auto source = image.attribute("src");
            if (!source) continue;
            std::string value = without_prefix(*source);
            if (!names_file(value, *record.file_name, *record.file_path)) continue;
            try {
                image.set_attribute("src", "cid:" + *record.content_id);
            } catch (const std::exception& error) {
                log_error(std::string("cannot assign attachments from html ") + error.what());
            }
            break;
        }
    }
    return html.serialize();
}

bool find_attachment(document& html, const std::filesystem::path& file) {
    return VKOMimeUtility::find_img_element(html.elements("img"), asset_prefix,
                                            file.filename().string(), file.string())
        .has_value();
}

std::string VKOMimeUtility::build_mime(VKOLocalMessage& draft, std::int16_t include_attachments) {
    platform::mime::ensure_initialized();
    auto sender = draft.sender();
    if (!sender) throw VKOError(data_error::missing_account);
    auto sender_mail = sender->mail();
    if (!sender_mail || sender_mail->empty()) throw VKOError(data_error::missing_email);

    object_ptr<GMimeMessage> message(g_mime_message_new(TRUE));
    if (auto subject = draft.subject())
        g_mime_message_set_subject(message.get(), header_text(*subject).c_str(), "utf-8");

    std::optional<std::string> stored_id;
    if (auto row = draft.messageId()) stored_id = row->messageId();
    std::string message_id =
        token_text(stored_id ? *stored_id : VKOMessageIdUtility::generateMessageId(*sender_mail));
    g_mime_message_set_message_id(message.get(), message_id.c_str());
    if (auto replies = ids_text(draft.inReplyTo()); !replies.empty())
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", replies.c_str(),
                                 nullptr);
    if (auto references = ids_text(references_in_order(draft)); !references.empty())
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", references.c_str(),
                                 nullptr);

    auto when = draft.date().value_or(std::chrono::system_clock::now());
    GDateTime* date = g_date_time_new_from_unix_utc(
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    if (date) {
        g_mime_message_set_date(message.get(), date);
        g_date_time_unref(date);
    }

    add_list(message.get(), GMIME_ADDRESS_TYPE_FROM,
             {{header_text(sender->name().value_or("")), token_text(*sender_mail)}});
    add_list(message.get(), GMIME_ADDRESS_TYPE_TO, message_addresses(draft, recipient_type::to));
    add_list(message.get(), GMIME_ADDRESS_TYPE_CC, message_addresses(draft, recipient_type::cc));
    add_list(message.get(), GMIME_ADDRESS_TYPE_BCC, message_addresses(draft, recipient_type::bcc));
    add_list(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO,
             message_addresses(draft, recipient_type::replyto));

    std::vector<VKOMimeAttachment> inline_records, regular_records;
    if (include_attachments >= 1) {
        auto own = draft.attachments();
        std::vector<std::shared_ptr<VKOAttachment>> candidates(own.begin(), own.end());
        if (auto signature = draft.signature())
            for (auto& row : signature->signature_attachments()) candidates.push_back(row);
        // A Content-ID names one part of the message. The draft's own copy
        // of a signature picture stands for the signature's; a second part
        // of the draft under an id already taken (a forwarded message may
        // hold two) still travels, as an ordinary attachment.
        std::set<std::string> content_ids;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& row = candidates[i];
            auto cid = row->contentId();
            if (row->external() != 0 || !cid || cid->empty()) continue;
            if (content_ids.contains(token_text(*cid))) {
                if (i >= own.size()) continue;
                if (auto record = mime_part_of(row, false))
                    regular_records.push_back(std::move(*record));
                continue;
            }
            if (auto record = mime_attachment(row)) {
                content_ids.insert(token_text(*cid));
                inline_records.push_back(std::move(*record));
            }
        }
        for (auto& row : own)
            if (row->external() == 1)
                if (auto record = mime_attachment(row))
                    regular_records.push_back(std::move(*record));
    }

    std::string text = draft.text().value_or("");
    std::optional<std::string> html_body;
    if (auto stored_html = draft.html()) {
        auto html = document::parse(*stored_html);
        if (text.empty()) {
            try {
                text = html.text_lines();
            } catch (const std::exception& error) {
                log_error(std::string("cannot extract text from html ") + error.what());
            }
        }
        try {
            link_attachments_to_html(html, inline_records);
        } catch (const std::exception& error) {
            log_error(std::string("link_attachments_to_html ") + error.what());
        }
        remove_local_images(html);
        html_body = html.serialize();
    }

    object_ptr<GMimeObject> body = build_body(text, html_body, inline_records, regular_records);
    g_mime_message_set_mime_part(message.get(), body.get());
    return serialize(std::move(message));
}

nlohmann::json VKOMimeUtility::gmail_message_for_raw(const VKOLocalMessageShadow& draft,
                                                     const std::string& bytes) {
    nlohmann::json resource = {{"raw", platform::base64url_encode(bytes)}};
    bool reply = draft.c_type == composer_type::reply || draft.c_type == composer_type::reply_all;
    // Gmail refuses a thread it does not know, on every try: a reply whose
    // thread exists only here is threaded by its References instead.
    if (reply && draft.thread &&
        VKOThreadUtility::is_gmail_thread_id(draft.thread->gmail_thread_id))
        resource["threadId"] = draft.thread->gmail_thread_id;
    return resource;
}

std::shared_ptr<const std::string> VKOCreateMimeDataOperation::data(
    platform::entity::transaction& tx) {
    if (!draft || !draft->local_message) throw VKOError(draft_error::missing_draft);
    auto row = std::dynamic_pointer_cast<VKOLocalMessage>(
        tx.object_with_id(VKOLocalMessage::entity_description(), draft->local_message->row_id()));
    if (!row) throw VKOError(draft_error::missing_draft);
    return std::make_shared<const std::string>(
        VKOMimeUtility::build_mime(*row, include_attachments));
}
