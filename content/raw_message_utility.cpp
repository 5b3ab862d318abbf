#include "content/raw_message_utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "Core/utilities/file_utilities.h"
#include "content/mail_text.h"
#include "content/mime_part_utility.h"
#include "content/tnef/libytnef_helper.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/html/html_document.h"
#include "platform/mime/mime_support.h"

namespace {

using platform::mime::object_ptr;

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
    return text;
}

bool contains(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

std::string mime_type_of(GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) return {};
    gchar* text = g_mime_content_type_get_mime_type(type);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// A header's value as the file has it, unfolded: the decoding is ours.
std::string unfolded(const char* raw) {
    std::string out;
    for (const char* c = raw; c && *c; ++c)
        if (*c != '\r' && *c != '\n') out.push_back(*c);
    const auto first = out.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : out.substr(first);
}

std::string raw_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
    return unfolded(header ? g_mime_header_get_raw_value(header) : nullptr);
}

// Every address of the message's headers of that name. GMime's own lists
// decode encoded words one by one, which loses a character split between
// two words; joined first, the words reach its parser whole.
object_ptr<InternetAddressList> address_list(GMimeMessage* message, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    std::string all;
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
        const std::string value = unfolded(g_mime_header_get_raw_value(header));
        if (value.empty()) continue;
        if (!all.empty()) all += ", ";
        all += value;
    }
    if (all.empty()) return nullptr;
    const std::string joined = mail_text::join_encoded_words(all);
    return object_ptr<InternetAddressList>(internet_address_list_parse(nullptr, joined.c_str()));
}

std::string file_name_of(GMimeObject* part) {
    if (!GMIME_IS_PART(part)) return {};
    auto name = mail_text::header_parameter(raw_header(part, "Content-Disposition"), "filename");
    if (name.empty()) name = mail_text::header_parameter(raw_header(part, "Content-Type"), "name");
    return clean_display_name(name);
}

std::string content_id_of(GMimeObject* part) {
    const char* id = g_mime_object_get_content_id(part);
    return id ? id : "";
}

bool is_inline(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition) == FALSE &&
           g_mime_content_disposition_get_disposition(disposition) != nullptr;
}

void clear_inline(GMimeObject* part) {
    if (is_inline(part)) g_mime_object_set_disposition(part, GMIME_DISPOSITION_ATTACHMENT);
}

void add_addresses(InternetAddressList* list, std::vector<VKORawAddress>& out) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address))
            add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        else
            out.push_back(VKORawMessageUtility::raw_address(address));
    }
}

InternetAddress* first_mailbox(InternetAddressList* list) {
    if (!list) return nullptr;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) return address;
        if (auto member =
                first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
            return member;
    }
    return nullptr;
}

std::optional<std::chrono::system_clock::time_point> to_time(GDateTime* date) {
    if (!date) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(date)));
}

// The date a server stamped on the topmost Received field, after its ";".
std::optional<std::chrono::system_clock::time_point> received_date(GMimeMessage* message) {
    const char* received = g_mime_object_get_header(GMIME_OBJECT(message), "Received");
    if (!received) return std::nullopt;
    const char* semicolon = std::strrchr(received, ';');
    if (!semicolon) return std::nullopt;
    GDateTime* date = g_mime_utils_header_decode_date(semicolon + 1);
    auto result = to_time(date);
    if (date) g_date_time_unref(date);
    return result;
}

bool is_attachment(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    return (disposition && g_mime_content_disposition_is_attachment(disposition)) ||
           !file_name_of(part).empty();
}

// The readable bodies of the message: its text parts that are not
// attachments, outside attached messages.
void render_bodies(GMimeMessage* message, std::string& text, std::string& html) {
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (!body) return;
    std::vector<GMimeObject*> leaves;
    if (GMIME_IS_MULTIPART(body))
        leaves = VKOMimePartUtility::parts_with_mime_type(body);
    else
        leaves.push_back(body);
    for (GMimeObject* leaf : leaves) {
        if (!GMIME_IS_TEXT_PART(leaf) || is_attachment(leaf)) continue;
        std::string type = lower(mime_type_of(leaf));
        const char* charset = g_mime_object_get_content_type_parameter(leaf, "charset");
        std::string content = mail_text::body_to_utf8(platform::mime::part_bytes(GMIME_PART(leaf)),
                                                      charset ? charset : "", type == "text/html");
        std::string& into = type == "text/html" ? html : type == "text/plain" ? text : text;
        if (type != "text/html" && type != "text/plain") continue;
        if (!into.empty()) into += "\n";
        into += content;
    }
    // A text mail's page is the one a stored text mail gets: its lines, and
    // the spaces in them, kept in one block of text.
    if (html.empty() && !text.empty()) html = mail_text::plain_text_to_html(text);
    if (text.empty() && !html.empty()) {
        try {
            text = platform::html::document::parse(html).text_content();
        } catch (const platform::html::html_error&) {
        }
    }
}

}  // namespace

void VKORawMessage::remove_temporary_files() const noexcept {
    for (auto& attachment : attachments)
        platform::remove_recursively(attachment.local_url.parent_path());
}

VKORawAddress VKORawMessageUtility::raw_address(InternetAddress* address) {
    const char* mail = address && INTERNET_ADDRESS_IS_MAILBOX(address)
                           ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
                           : nullptr;
    if (!mail || !*mail) throw VKOError(data_error::invalid_email);
    const char* name = internet_address_get_name(address);
    return {mail, name ? name : ""};
}

std::vector<GMimeObject*> VKORawMessageUtility::collect_parts(GMimeObject* part) {
    std::vector<GMimeObject*> result;
    if (!part) return result;
    if (mime_type_of(part) == "text/calendar") return {part};
    if (!file_name_of(part).empty()) {
        clear_inline(part);
        result.push_back(part);
    }
    for (GMimeObject* leaf : VKOMimePartUtility::parts_with_mime_type(part)) {
        if (GMIME_IS_MESSAGE_PART(leaf)) {
            GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf));
            GMimeObject* main = message ? g_mime_message_get_mime_part(message) : nullptr;
            if (main) {
                auto nested = collect_parts(main);
                result.insert(result.end(), nested.begin(), nested.end());
            }
            continue;
        }
        if (!file_name_of(leaf).empty() || !content_id_of(leaf).empty() || is_inline(leaf))
            result.push_back(leaf);
    }
    return result;
}

VKORawAttachment VKORawMessageUtility::write_raw_attachment(GMimeObject* part) {
    if (!GMIME_IS_PART(part)) {
        log_error("attachment_raw part is no attachment part");
        throw VKOError(attachment_error::invalid_mime_attachment);
    }
    if (!g_mime_part_get_content(GMIME_PART(part))) {
        log_error("attachment_raw part carries no data");
        throw VKOError(attachment_error::invalid_mime_attachment_data);
    }
    std::string data = platform::mime::part_bytes(GMIME_PART(part));
    std::string cid = content_id_of(part);
    std::string fname = file_name_of(part);
    std::string lname = lower(fname);
    std::string ltype = lower(mime_type_of(part));

    bool image_with_cid = !cid.empty() && ltype.rfind("image", 0) == 0;
    bool cid_without_name = !cid.empty() && fname.empty();
    bool pdf = contains(ltype, "pdf") || contains(lname, ".pdf");
    bool audio = contains(ltype, "audio") || contains(lname, ".mp3");
    bool calendar =
        contains(ltype, "calendar") || contains(lname, ".vcs") || contains(lname, ".ics");
    bool internal =
        !pdf && !audio && !calendar && (is_inline(part) || cid_without_name || image_with_cid);

    std::string name;
    if (internal) {
        name = fname.empty() ? "Unknown" : fname;
    } else if (!fname.empty()) {
        name = fname;
    } else if (!cid.empty()) {
        name = cid;
    } else if (calendar) {
        name = "calendar.vcs";
    } else if (pdf) {
        name = "Unknown.pdf";
    } else {
        name = "Unknown";
    }
    auto raw = create_temp_folder(name, data, internal);
    raw.content_id = cid;
    return raw;
}

VKORawAttachment VKORawMessageUtility::create_temp_folder(const std::string& name,
                                                          const std::string& data, bool internal) {
    auto& config = VKOConfig::shared();
    platform::ensure_private_directory(config.app_system_temp_path);
    path folder = config.app_system_temp_path / platform::entity::new_uuid_string();
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    path file = folder / safe_path_component(name, "Unknown", max_path_component_bytes);
    platform::write_new_file(file, data);
    VKORawAttachment raw;
    raw.name = file.filename().string();
    raw.size = ::file_size(file);
    raw.local_url = file;
    raw.is_internal = internal;
    return raw;
}

VKORawMessage VKORawMessageUtility::parse_eml(const path& file) {
    // Parts keep their place in the file rather than a copy of their bytes.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot read file", file,
                                                std::error_code(errno, std::generic_category()));
    platform::mime::ensure_initialized();
    object_ptr<GMimeStream> stream(g_mime_stream_fs_new(fd));
    object_ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    object_ptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) throw VKOError(attachment_error::parse_mime_message);

    VKORawMessage raw;
    raw.subject = mail_text::decode_header_text(raw_header(GMIME_OBJECT(message.get()), "Subject"));
    if (auto date = received_date(message.get()))
        raw.date = *date;
    else if (auto sent = to_time(g_mime_message_get_date(message.get())))
        raw.date = *sent;

    auto from = address_list(message.get(), "From");
    InternetAddress* sender = first_mailbox(from.get());
    raw.from = sender ? raw_address(sender) : VKORawAddress{raw_message_unknown_sender, ""};
    add_addresses(address_list(message.get(), "To").get(), raw.to);
    add_addresses(address_list(message.get(), "Cc").get(), raw.cc);
    add_addresses(address_list(message.get(), "Bcc").get(), raw.bcc);
    add_addresses(address_list(message.get(), "Reply-To").get(), raw.reply_to);

    render_bodies(message.get(), raw.text, raw.html);

    if (GMimeObject* main = g_mime_message_get_mime_part(message.get())) {
        try {
            for (GMimeObject* part : collect_parts(main))
                raw.attachments.push_back(write_raw_attachment(part));
        } catch (...) {
            raw.remove_temporary_files();
            throw;
        }
    }
    return raw;
}

VKORawMessage VKORawMessageUtility::parse_tnef(const path& file) {
    auto reader = LibytnefHelper::initWithFile(file);
    if (!reader || reader->parseResult < 0) throw VKOError(attachment_error::parse_tnef);
    VKORawMessage raw;
    if (reader->date) raw.date = *reader->date;
    raw.subject = reader->subject.value_or("");
    raw.from = VKORawAddress{reader->from.value_or(raw_message_unknown_sender), ""};
    if (reader->bodyHTML && !reader->bodyHTML->empty()) raw.html = *reader->bodyHTML;
    if (reader->body && !reader->body->empty()) raw.text = *reader->body;
    try {
        for (auto& item : reader->fileItems) {
            auto file_item = dynamic_cast<LibytnefFileItem*>(item.get());
            if (!file_item) continue;
            raw.attachments.push_back(create_temp_folder(clean_display_name(file_item->name),
                                                         file_item->fileData(), false));
        }
    } catch (...) {
        raw.remove_temporary_files();
        throw;
    }
    return raw;
}
