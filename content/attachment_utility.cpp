/*
 * Turns the parts of a Gmail message, or files picked in the composer, into attachment rows, and
 * puts their bytes on disk. A received part is read from its JSON, given a kind code and a display
 * name and, when its bytes came along, written and then classified from them. The downloaded flag
 * joins this to the reading side: it is set here only after the file is in place, and named copies
 * and calendar events are refused without it.
 */
#include "content/attachment_utility.h"

#include <array>
#include <utility>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "Core/utilities/file_utilities.h"
#include "content/gmail_json.h"
#include "content/mail_text.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/image/image_decoder.h"
#include "store/model/model.h"
#include "store/path_utility.h"

namespace fs = std::filesystem;
using mail_text::ascii_lower;

namespace {

struct kind_row {
    std::initializer_list<std::string_view> suffixes;
    std::int16_t code;
};

const std::array<kind_row, 29>& kind_table() {
    // Rows are tried from the top and the first match wins, so their order matters. The type
    // "image/svg+xml" with the extension "svg" gives 27 because the svg row stands above the xml
    // row, which would match the type as well.
    static const std::array<kind_row, 29> table{{
        {{"rar", "tar", "gz"}, 3},
        {{"zip"}, 18},
        {{"doc", "docx", "msword"}, 8},
        {{"xls", "xlsx", "excel"}, 9},
        {{"ppt", "pptx"}, 10},
        {{"pages"}, 11},
        {{"numbers"}, 12},
        {{"keynote"}, 13},
        {{"jpg", "jpeg"}, 14},
        {{"psd"}, 15},
        {{"ics"}, 16},
        {{"asc"}, 17},
        {{"csv"}, 19},
        {{"txt"}, 20},
        {{"png"}, 21},
        {{"svg"}, 27},
        {{"xml"}, 22},
        {{"p7s"}, 23},
        {{"pkpass"}, 28},
        {{"vcs"}, 24},
        {{"vcf"}, 31},
        {{"rtf"}, 25},
        {{"eml"}, 26},
        {{"dat"}, 30},
        {{"rfc"}, 29},
        {{"tif", "tiff", "gif", "ico", "bmp", "cur"}, 2},
        {{"mov", "m4v"}, 4},
        {{"mp4", "mp3", "aif", "wav", "aiff"}, 5},
        {{"pdf"}, 6},
    }};
    return table;
}

bool is_image_kind(std::int16_t code) {
    return code == 2 || code == 21 || code == 14 || code == 27;
}

std::string extension_of(std::string_view name) {
    // Only the last extension counts, and a leading dot starts none: "a.tar.gz" gives "gz",
    // ".profile" gives an empty text.
    auto ext = fs::path(std::string(name)).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::string error_text(const std::exception& e) {
    if (auto* error = dynamic_cast<const VKOError*>(&e)) return error->localized_description();
    return e.what();
}

// Read from the header alone: an attachment is hostile, and its pixels are
// decoded only when something shows it, under the decoder's limits.
std::optional<std::pair<int, int>> image_size(std::string_view data) {
    auto probe = platform::probe_image(data);
    if (!probe) return std::nullopt;
    return std::make_pair(probe->width, probe->height);
}

}  // namespace

bool VKOAttachmentUtility::has_any_suffix(std::initializer_list<std::string_view> suffixes,
                                          std::string_view a, std::string_view b) {
    for (auto s : suffixes)
        if (a.ends_with(s) || b.ends_with(s)) return true;
    return false;
}

std::int16_t VKOAttachmentUtility::mime_kind(std::string_view mime_type,
                                             std::string_view extension) {
    // Both texts are matched by their endings, so a whole MIME type needs no splitting:
    // "application/pdf" gives 6 even with an empty extension.
    auto type = ascii_lower(mime_type), ext = ascii_lower(extension);
    for (const auto& row : kind_table())
        if (has_any_suffix(row.suffixes, type, ext)) return row.code;
    return 0;
}

bool VKOAttachmentUtility::looks_like_pdf(const VKOAttachment& a) {
    if (a.mime() == 6) return true;
    auto name = a.name();
    // The name can decide against the stored kind: "Report.PDF" counts as a pdf even when the kind
    // is 0.
    return name && ascii_lower(extension_of(*name)) == "pdf";
}

bool VKOAttachmentUtility::looks_like_calendar(const VKOAttachment& a) {
    // 16 and 24 are the codes of ics and vcs in the kind table.
    if (a.mime() == 16 || a.mime() == 24) return true;
    auto name = a.name();
    if (!name) return false;
    auto ext = ascii_lower(extension_of(*name));
    return ext == "ics" || ext == "vcs";
}

// Goes from the row's own facts to the bytes: pdf, then calendar, then picture. The first that
// fits ends the call, so one call marks at most one of them.
void VKOAttachmentUtility::apply_kind(VKOAttachment& a, std::string_view data) {
    if (looks_like_pdf(a)) {
        a.set_is_pdf(1);
        return;
    }
    if (looks_like_calendar(a)) {
        a.set_is_calendar(1);
        return;
    }
    // Kind 0 goes on to the probe, so a picture sent under an unknown type is still found. A known
    // kind that is no picture, such as 18 for zip, stops here.
    if (a.mime() > 0 && !is_image_kind(a.mime())) return;
    // A readable picture ends with kind 21 whatever it had before: a 640 by 480 jpg comes in as 14
    // and leaves as 21, with image_w 640 and image_h 480. When the probe finds nothing the row
    // stays unchanged.
    if (auto size = image_size(data)) {
        a.set_is_image(1);
        a.set_mime(21);
        a.set_image_w(size->first);
        a.set_image_h(size->second);
    }
}

bool write_attachment_to_disk(VKOAttachment& a, std::string_view text) {
    if (text.empty()) return false;
    auto data = mail_text::decode_base64url(text);
    if (!data) return false;
    try {
        auto file = VKOPathUtility::attachment_file_path(a);
        platform::write_file_atomically(file, *data);
    } catch (const std::exception& e) {
        log_error("write_attachment_to_disk " + error_text(e));
        return false;
    }
    // Reached only with the file in place, so a failed decode or write leaves the row's kind and
    // marks as they were.
    VKOAttachmentUtility::apply_kind(a, *data);
    return true;
}

// The message must not be null. The row is inserted first and filled step by step; when the part
// turns out to have no attachment id, the row is removed from the transaction again and null is
// returned, so callers must check the result.
std::shared_ptr<VKOAttachment> VKOAttachmentUtility::create_attachment_from_part(
    const std::shared_ptr<VKOMessage>& message, const nlohmann::json& part,
    platform::entity::transaction& tx) {
    auto row = tx.insert<VKOAttachment>();
    row->set_message(message);
    row->set_date(message->date());

    std::string transfer, content_type, disposition, content_id;
    std::string raw_type, raw_disposition;
    if (const auto* headers = gmail_json::member(part, "headers"); headers && headers->is_array()) {
        for (const auto& header : *headers) {
            auto name = gmail_json::text(header, "name");
            if (!name) continue;
            auto value = mail_text::to_utf8(gmail_json::text(header, "value").value_or(""));
            auto lower = ascii_lower(*name);
            if (lower == "content-transfer-encoding") {
                transfer = ascii_lower(value);
            } else if (lower == "content-type") {
                // The raw value is kept beside the lower-cased one because a file name may have to
                // be read from it with its capitals intact.
                raw_type = value;
                content_type = ascii_lower(value);
            } else if (lower == "content-disposition") {
                raw_disposition = value;
                disposition = ascii_lower(value);
            } else if (lower == "content-id") {
                // Drops the angle brackets of the header, because a cid reference in an HTML body
                // is written without them.
                for (char c : value)
                    if (c != '<' && c != '>') content_id.push_back(c);
            }
        }
    }
    row->set_content_type(content_type);
    row->set_content_disposition(disposition);
    row->set_content_transfer_encoding(transfer);

    // Gmail decodes file names for us; when it leaves one out, the headers'
    // RFC 2231 or RFC 2047 forms still name the file.
    auto sent_name = mail_text::to_utf8(gmail_json::text(part, "filename").value_or(""));
    if (sent_name.find("=?") != std::string::npos)
        sent_name = mail_text::decode_header_text(sent_name);
    if (sent_name.empty()) sent_name = mail_text::header_parameter(raw_disposition, "filename");
    if (sent_name.empty()) sent_name = mail_text::header_parameter(raw_type, "name");
    // Lower case serves the matching below; sent_name keeps the sender's spelling for display.
    auto file_name = ascii_lower(sent_name);
    auto type = ascii_lower(mail_text::to_utf8(gmail_json::text(part, "mimeType").value_or("")));
    row->set_contentId(content_id);
    row->set_uti(type);

    auto kind = mime_kind(type, extension_of(file_name));
    row->set_mime(kind);
    if (is_image_kind(kind)) row->set_is_image(1);

    const auto* body = gmail_json::member(part, "body");
    if (body) {
        if (auto id = gmail_json::text(*body, "attachmentId")) row->set_gmailAttachmentId(*id);
        auto size = gmail_json::unsigned_number(*body, "size").value_or(0);
        // A size above the signed maximum would turn negative in the cast, so it is capped:
        // 9223372036854775808 is stored as 9223372036854775807.
        row->set_size(static_cast<std::int64_t>(
            std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max())));
    }

    // A part gets external 0 only with a content id and one of three signs: an inline disposition,
    // an image type or no file name. Pdf, audio and calendar parts are external regardless. So an
    // image/png with an id gives 0, the same picture without an id gives 1, and an inline pdf with
    // an id gives 1.
    bool has_cid = !content_id.empty();
    bool inline_disposition = has_cid && disposition.find("inline") != std::string::npos;
    bool image_type = has_cid && type.starts_with("image");
    bool no_file_name = has_cid && file_name.empty();
    bool pdf = type.find("pdf") != std::string::npos || file_name.find(".pdf") != std::string::npos;
    bool audio =
        type.find("audio") != std::string::npos || file_name.find(".mp3") != std::string::npos;
    bool calendar = type.find("calendar") != std::string::npos ||
                    file_name.find(".vcs") != std::string::npos ||
                    file_name.find(".ics") != std::string::npos;

    auto attachment_id = row->gmailAttachmentId();
    // A part without an id is dropped here even if its body carries data, since that data is
    // looked at only further down.
    if (!attachment_id || attachment_id->empty()) {
        tx.remove(row);
        log_warn("attachment not recognized " + type);
        return nullptr;
    }
    row->set_external(
        pdf || audio || calendar || !(inline_disposition || image_type || no_file_name) ? 1 : 0);

    // Candidates in falling order: the sent name, the content id, a fixed name for calendars. The
    // cleaned text can still be empty, and then the localized name steps in.
    std::string name = sent_name;
    if (name.empty()) name = content_id;
    if (name.empty() && type == "text/calendar") name = "calendar.vcs";
    // Shown, stored and written: never with controls, direction overrides or
    // a path.
    auto clean = clean_display_name(name);
    if (clean.empty()) clean = platform::localized("Unknown Name");
    row->set_name(clean);

    // Comes last because the file path and the classification are both taken from the row, which
    // has its kind and name by now. Without data, or after a failed write, the row is still
    // returned, only not marked as downloaded.
    if (body)
        if (auto data = gmail_json::text(*body, "data"))
            if (write_attachment_to_disk(*row, *data)) row->set_downloaded(1);
    return row;
}

void populate_local_attachment(VKOAttachment& a, bool internal,
                               const std::optional<std::string>& content_id, std::int64_t size,
                               const std::string& name, const fs::path& source) {
    a.set_is_local(1);
    a.set_contentId(content_id);
    a.set_size(size);
    a.set_name(name.empty() ? std::string("attachment") : name);
    // No MIME type is at hand, so the extension alone decides: "Plan.PDF" gives 6. The name was
    // set just above, which is why it is read without a check.
    a.set_mime(VKOAttachmentUtility::mime_kind("", extension_of(ascii_lower(*a.name()))));
    a.set_external(internal ? 0 : 1);
    try {
        // Each attachment has a file of its own: whatever lies at the path
        // already is replaced by the source, never taken for its data. The
        // source lies in one of our folders: a link there is refused, and
        // the copy is made exclusively, never through a planted link.
        auto file = VKOPathUtility::attachment_file_path(a);
        // The bytes go to a ".part" file beside the target and are renamed once complete, so a
        // copy that breaks off never leaves half a file under the final name. A ".part" left by an
        // earlier failure is removed first, as the copy insists on creating its file.
        auto partial = file;
        partial += ".part";
        fs::remove(partial);
        platform::copy_to_new_file(source, partial, false);
        fs::rename(partial, file);
        a.set_downloaded(1);
    } catch (const std::exception& e) {
        // Nothing is returned: a caller learns of the failure from the downloaded flag, which is
        // not set.
        log_error("populate_local_attachment " + error_text(e));
    }
}

namespace {

std::string name_as_shown(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters, which would strip all non-ASCII text; hence the cast.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // The marks are three bytes long in UTF-8, and the bound keeps both look-ahead reads
        // inside the name. U+202E is e2 80 ae: b is 0x80, d is 0xae, so i moves by two here and by
        // one in the loop, past the whole mark.
        if (c == 0xe2 && i + 2 < name.size()) {
            const auto b = static_cast<unsigned char>(name[i + 1]);
            const auto d = static_cast<unsigned char>(name[i + 2]);
            // U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
            if ((b == 0x80 && (d == 0x8e || d == 0x8f || (d >= 0xaa && d <= 0xae))) ||
                (b == 0x81 && d >= 0xa6 && d <= 0xa9)) {
                i += 2;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

}  // namespace

std::string quoted_attachment_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with "and", the ones before it with commas. With two names the
        // second is already the last, so no comma appears.
        if (i > 0) out += i + 1 == names.size() ? platform::localized(" and ") : ", ";
        out += "\u201c" + name_as_shown(names[i]) + "\u201d";
    }
    return out;
}

std::optional<fs::path> create_attachment_path(const fs::path& source,
                                               const std::optional<std::string>& name,
                                               const std::optional<fs::path>& folder) {
    std::error_code ec;
    // The error-code form turns a missing source into none instead of an exception, as this test
    // stands outside the try block.
    if (!fs::is_regular_file(source, ec)) return std::nullopt;
    if (!folder) return std::nullopt;
    std::string wished = name ? *name : source.filename().string();
    std::string ext = ascii_lower(extension_of(wished));
    // Only the name is ever measured and cut: the folder is where the user
    // asked the copy to go, whatever its length.
    if (ext == "vcs") {
        // ext is as long as the ending it was read from, whatever its case, so "Invite.VCS"
        // becomes "Invite.ics".
        wished.replace(wished.size() - ext.size(), ext.size(), "ics");
        ext = "ics";
    }
    if ((ext == "xlsx" || ext == "xls") && grapheme_count(wished) >= 231) {
        std::string stem = wished.substr(0, wished.size() - ext.size() - 1);
        // Counts graphemes but cuts at their byte length, so no character is split. A name of 240
        // with ".xlsx" has a stem of 235, which is cut to 230; a name of 233 has a stem of 228 and
        // keeps it.
        if (grapheme_count(stem) >= 231) stem.resize(first_graphemes(stem, 230).size());
        wished = stem + "." + ext;
    }
    // The copy is created in one step under its final name.
    const auto target = unique_file_path(*folder, wished, max_path_component_bytes);
    if (!target) {
        log_verbose("create_attachment_path no free name in " + folder->string());
        return std::nullopt;
    }
    try {
        platform::copy_to_new_file(source, *target, true);
    } catch (const std::exception& e) {
        log_verbose("create_attachment_path " + error_text(e));
        return std::nullopt;
    }
    return target;
}

void delete_attachment_file(const VKOAttachment& a) {
    try {
        auto file = VKOPathUtility::attachment_file_path(a);
        // A file that is already gone makes remove return false, not throw, so it is not logged as
        // an error.
        fs::remove(file);
        std::error_code ignored;
        fs::remove(file.parent_path(), ignored);  // its own folder, once empty
    } catch (const std::exception& e) {
        log_error("cannot delete_attachment_file " + error_text(e));
    }
}

std::optional<fs::path> VKOAttachmentUtility::named_copy_path(
    const VKOAttachment& a, const std::optional<fs::path>& folder) {
    auto name = a.name();
    if (a.downloaded() != 1 || !name) return std::nullopt;
    fs::path file;
    try {
        file = VKOPathUtility::attachment_file_path(a);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return create_attachment_path(file, *name, folder);
}

VKOCalendarEvent VKOAttachmentUtility::calendar_event(const VKOAttachment& a) {
    if (a.downloaded() != 1 || a.is_calendar() != 1) return nullptr;
    const auto& temp = VKOConfig::shared().app_system_temp_path;
    try {
        platform::ensure_private_directory(temp);
    } catch (const std::exception&) {
        return nullptr;
    }
    // The text is read from a short-lived copy that is removed before parsing, so bad calendar
    // data does not leave it behind. A failed read leaves the text empty, which ends the call
    // below.
    auto copy = named_copy_path(a, temp);
    if (!copy) return nullptr;
    std::string text;
    try {
        text = platform::read_file(*copy);
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove(*copy, ignored);
    if (text.empty()) return nullptr;
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (!root) return nullptr;
    // The root can be the event itself; it is then handed over whole and the pointer's deleter
    // frees it.
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT)
        return VKOCalendarEvent(root, icalcomponent_free);
    icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
    if (!event) {
        icalcomponent_free(root);
        return nullptr;
    }
    // Freeing a component frees its children too, so the event is detached first; otherwise the
    // caller would hold freed memory.
    icalcomponent_remove_component(root, event);
    icalcomponent_free(root);
    return VKOCalendarEvent(event, icalcomponent_free);
}
