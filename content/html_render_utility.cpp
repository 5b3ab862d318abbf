#include "content/html_render_utility.h"

#include <glib.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "content/html_manager.h"
#include "content/mail_text.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/attachment_shadow.h"

namespace {

using platform::html::escape_html;
namespace fs = std::filesystem;

std::string underscored(std::string_view zguid) {
    std::string out(zguid);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

bool has_visible_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return !g_ascii_isspace(c); });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && g_ascii_isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool file_exists(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error);
}

bool entry_exists(const fs::path& file) {
    std::error_code error;
    return fs::symlink_status(file, error).type() != fs::file_type::not_found;
}

// The copy is made beside the page only; the folder of each copy is named
// by a zguid of ours and made here.
void copy_into_render_folder(const fs::path& source, const fs::path& copy) {
    platform::ensure_directory(copy.parent_path());
    platform::copy_to_new_file(source, copy);
}

std::string attachment_name(const VKOAttachment& attachment) {
    // Rows stored before names were cleaned may still carry controls.
    auto name = clean_display_name(attachment.name().value_or(""));
    return !name.empty() ? name : platform::localized("Unknow");
}

// Medium and long relative styles of the user's locale; ICU formatters are
// not for concurrent use, so each is used under its lock.
struct shared_formatter {
    std::mutex mutex;
    std::unique_ptr<icu::DateFormat> format;
};

shared_formatter& formatter(bool header) {
    static shared_formatter medium{
        {},
        std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale::getDefault()))};
    static shared_formatter long_relative{
        {},
        std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kLongRelative, icu::DateFormat::kLong, icu::Locale::getDefault()))};
    return header ? long_relative : medium;
}

std::vector<std::shared_ptr<VKOAddress>> live(std::vector<std::shared_ptr<VKOAddress>> list) {
    std::erase_if(list, [](const auto& a) { return !a; });
    return list;
}

}  // namespace

std::string fill_placeholders(std::string_view text, const placeholder_values& values) {
    std::array<bool, 256> starts{};
    for (const auto& [key, value] : values)
        if (!key.empty()) starts[static_cast<unsigned char>(key.front())] = true;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!starts[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        const auto match = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
            return !entry.first.empty() && text.compare(i, entry.first.size(), entry.first) == 0;
        });
        if (match == values.end()) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out += match->second;
        i += match->first.size();
        copied = i;
    }
    out.append(text.substr(copied));
    return out;
}

// --- message blocks ---

std::string VKOHtmlRenderUtility::format_date(std::int64_t seconds_since_epoch, bool header) {
    auto& f = formatter(header);
    icu::UnicodeString text;
    {
        std::lock_guard lock(f.mutex);
        if (!f.format) return {};
        f.format->format(static_cast<UDate>(seconds_since_epoch) * 1000.0, text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string VKOHtmlRenderUtility::addresses_html(
    const std::vector<std::shared_ptr<VKOAddress>>& addresses, std::string_view html,
    bool short_form) {
    std::string out;
    for (const auto& address : addresses) {
        if (!address) continue;
        const auto name = address->fullName();
        const auto mail = address->mail();
        std::string text;
        if (short_form) {
            if (name && has_visible_character(*name))
                text = escape_html(*name);
            else
                text = escape_html(mail ? *mail : platform::localized("Unknown"));
        } else {
            std::string full = name.value_or("");
            if (mail) full += " <" + *mail + ">";
            text = std::string(trim_blanks(escape_html(full)));
        }
        out += fill_placeholders(
            html, {{"#ADDRESSGUID#", address->zguid().value_or("")}, {"#ADDRESS#", text}});
    }
    return out;
}

placeholder_values VKOHtmlRenderUtility::message_header_values(VKOMessage* message, bool table_mode,
                                                               bool can_toggle) {
    if (!message) throw VKOError(data_error::missing_message);
    auto& manager = VKOHtmlManager::shared();
    const auto short_template = manager.load_template(body_template::message_address, false);
    const auto long_template = manager.load_template(body_template::message_header_address, false);

    placeholder_values values = {
        {"#FROM_LABEL#", platform::localized("From")},
        {"#TO_LABEL#", platform::localized("To")},
        {"#CC_LABEL#", platform::localized("Cc")},
        {"#BCC_LABEL#", platform::localized("Bcc")},
        {"#DATE_LABEL#", platform::localized("Date")},
        {"#SUBJECT_LABEL#", platform::localized("Subject")},
        {"#SAVE_ALL_ATTACHMENTS#", platform::localized("Save All Attachments")},
        {"#REPLY_LABEL#", platform::localized("Reply")},
        {"#REPLY_ALL_LABEL#", platform::localized("Reply All")},
        {"#FORWARD_LABEL#", platform::localized("Forward")},
    };
    std::vector<std::shared_ptr<VKOAddress>> from;
    if (auto sender = message->from()) from.push_back(sender);
    const auto to = live(message->to());
    const auto cc = live(message->cc());
    values.insert(values.end(), {
                                    {"#FROMX_HEADER#", addresses_html(from, long_template, false)},
                                    {"#FROMX#", addresses_html(from, short_template, true)},
                                    {"#TOX_HEADER#", addresses_html(to, long_template, false)},
                                    {"#TOX#", addresses_html(to, short_template, true)},
                                    {"#CCX_HEADER_STYLE#", cc.empty() ? "display:none;" : ""},
                                    // Cc names only, also in the long block.
                                    {"#CCX_HEADER#", addresses_html(cc, long_template, true)},
                                    {"#CCX#", addresses_html(cc, short_template, true)},
                                    {"#TITLEX#", escape_html(message->subject().value_or(""))},
                                });
    const auto date = message->date();
    const auto seconds =
        date ? std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count()
             : 0;
    values.push_back({"#DATEX_HEADER#", date ? format_date(seconds, true) : ""});
    values.push_back({"#DATEX#", date ? format_date(seconds, false) : ""});
    values.push_back({"#SNIPPETX#", escape_html(message->snippet().value_or(""))});
    if (table_mode) return values;
    values.push_back({"#MESSAGEGUID#", underscored(message->zguid().value_or(""))});
    if (message->starred() == 1) {
        values.push_back({"icons8-star.svg", "icons8-star-selected.svg"});
        values.push_back({"#STARRED_OPACITY#", "opacity: 1"});
    } else {
        values.push_back({"#STARRED_OPACITY#", "opacity: 0.2"});
    }
    values.push_back({"#ATTACHMENTSCOUNTX#", std::to_string(message->attachments().size())});
    values.push_back({"#CAN_TOGGLE#", can_toggle ? "1" : "0"});
    return values;
}

std::string VKOHtmlRenderUtility::message_header_html(VKOMessage* message, std::string_view html,
                                                      bool table_mode, bool can_toggle) {
    return fill_placeholders(html, message_header_values(message, table_mode, can_toggle));
}

std::string VKOHtmlRenderUtility::render_message(VKOMessage& message, const fs::path& render_folder,
                                                 bool visible, bool can_toggle, bool selected,
                                                 std::int64_t remote_images) {
    auto& manager = VKOHtmlManager::shared();
    const auto html = manager.load_template(body_template::message, false);
    placeholder_values values = {
        {"#MESSAGE_VISIBILEX#", visible ? "true" : "false"},
        {"#MESSAGE_SELECTEDX#", selected ? "true" : "false"},
        {"#MESSAGE_HIDE_IMAGESX#", remote_images == 1 ? "false" : "true"},
    };
    auto header = message_header_values(&message, false, can_toggle);
    values.insert(values.end(), header.begin(), header.end());
    auto body = message_body_html(message, render_folder, false, false, remote_images == 1);
    values.push_back({"#MESSAGE_CONTENTX#", manager.load_inline_css() + body.html});
    return fill_placeholders(html, values);
}

// --- bodies ---

std::pair<std::string, bool> VKOHtmlRenderUtility::split_quote_html(std::string_view html,
                                                                    bool strip_quotes,
                                                                    bool only_quote,
                                                                    bool allow_remote_images) {
    try {
        auto doc = platform::html::document::parse(html);
        platform::html::sanitize(doc, {.allow_remote_images = allow_remote_images});
        doc.remove_head();
        bool found = false;
        if (!strip_quotes && !only_quote) return {doc.serialize_body(), false};
        struct selector {
            const char* css;
            const char* tag;
        };
        static constexpr selector selectors[] = {
            {".velmora_on", "velmora_on "},
            {".gmail_signature", "gmail_signature "},
            {".gmail_quote", "gmail_quote "},
            {"#AppleMailSignature", "gmail_quote "},
            {"#CanarySig", "gmail_quote "},
            {"div[name=messageSignatureSection]", "gmail_quote "},
            {"blockquote[type=cite]", "blockquote "},
        };
        std::string parts;
        for (const auto& s : selectors) {
            try {
                auto matches = doc.select(s.css);
                if (matches.empty()) continue;
                parts += matches.front().outer_html();
                matches.front().remove();
                found = true;
            } catch (const platform::html::html_error& e) {
                log_error(std::string(s.tag) + e.what());
            }
        }
        return {only_quote ? parts : doc.serialize_body(), found};
    } catch (const platform::html::html_error& e) {
        // Never the received HTML as it came: nothing is better than that.
        log_error(std::string("generating html ") + e.what());
        return {std::string(), false};
    }
}

std::string VKOHtmlRenderUtility::plain_text_to_html(std::string_view text) {
    std::string body;
    body.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            body.push_back('\n');
            continue;
        }
        body.push_back(text[i]);
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"></head><body>"
           "<div style=\"white-space: pre-wrap; word-wrap: break-word;\">" +
           escape_html(body) + "</div></body></html>\n";
}

bool VKOHtmlRenderUtility::copy_image_attach(const VKOAttachmentShadow& shadow,
                                             const fs::path& render_folder) {
    const auto destination = render_copy_path(render_folder, shadow.zguid, shadow.name);
    if (destination == shadow.path) return true;
    if (!file_exists(shadow.path)) {
        log_warn("mssing external attachment " + shadow.path.string());
        return false;
    }
    if (entry_exists(destination)) return true;
    try {
        copy_into_render_folder(shadow.path, destination);
        return true;
    } catch (const std::exception& e) {
        log_error("copy_image_attach attachment " + shadow.name + " " + e.what());
        return false;
    }
}

VKOHtmlRenderResult VKOHtmlRenderUtility::message_body_html(VKOMessage& message,
                                                            const fs::path& render_folder,
                                                            bool only_quote, bool split_quote,
                                                            bool allow_remote_images) {
    VKOHtmlRenderResult result;
    const auto html = message.html();
    const bool html_body = html && !html->empty();
    if (html_body) {
        auto thread = message.thread();
        const bool strip = thread && thread->messages().size() > 1;
        if (split_quote) {
            std::tie(result.html, result.has_quote) =
                split_quote_html(*html, strip, only_quote, allow_remote_images);
        } else {
            result.html = split_quote_html(*html, false, false, allow_remote_images).first;
        }
    } else {
        result.html = plain_text_to_html(message.text().value_or(""));
    }

    const auto attachments = VKOMessageUtility::message_attachments(
        message, attachment_type_filter::all, downloaded_filter::any);
    if (attachments.empty()) return result;
    if (html_body)
        result.html = link_internal_attachments(
            std::move(result.html), render_folder,
            VKOMessageUtility::message_attachments(message, attachment_type_filter::not_external,
                                                   downloaded_filter::any),
            true, true);

    auto& manager = VKOHtmlManager::shared();
    for (const auto& attachment : attachments) {
        const auto zguid = attachment->zguid();
        if (attachment->external() != 1 || !zguid) continue;
        const auto name = attachment_name(*attachment);
        const auto file = VKOPathUtility::attachment_file_path(*attachment);
        const std::string preview = file_exists(file) && attachment->downloaded() != 0
                                        ? render_copy_address(*zguid, name)
                                        : spinner_image;
        placeholder_values values;
        std::string entry;
        if (attachment->is_image() >= 1 || attachment->is_pdf() >= 1) {
            try {
                copy_image_attach(VKOAttachmentShadow(attachment), render_folder);
            } catch (const std::exception& e) {
                log_error(std::string("html_for_message_attachments ") + e.what());
            }
            entry = manager.load_template(body_template::message_image_attachment, false);
            values.push_back({"#ATTACHMENT_PATH#", escape_html(preview)});
        } else {
            entry = manager.load_template(body_template::message_attachment, false);
        }
        values.push_back({"#ATTACHMENT_NAME#", escape_html(name)});
        values.push_back({"#SNIPX#", attachment_link(*zguid)});
        values.push_back({"#ATTACHMENTGUID#", underscored(*zguid)});
        result.html += fill_placeholders(entry, values);
    }
    return result;
}

// --- attachment links and entries ---

std::string VKOHtmlRenderUtility::attachment_link(std::string_view zguid) {
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(zguid.data()), zguid.size()), g_free);
    return std::string(attachment_scheme) + encoded.get();
}

std::optional<std::string> VKOHtmlRenderUtility::attachment_zguid(std::string_view link) {
    const std::string_view scheme(attachment_scheme);
    if (link.substr(0, scheme.size()) != scheme) return std::nullopt;
    auto encoded = link.substr(scheme.size());
    // A browser may hand the address back with a closing slash.
    while (!encoded.empty() && encoded.back() == '/') encoded.remove_suffix(1);
    auto zguid = mail_text::decode_base64url(encoded);
    if (!zguid || zguid->empty()) return std::nullopt;
    return zguid;
}

std::shared_ptr<VKOAttachment> VKOHtmlRenderUtility::attachment_for_link(
    std::string_view link, const std::vector<std::shared_ptr<VKOMessage>>& shown) {
    const auto zguid = attachment_zguid(link);
    if (!zguid) return nullptr;
    for (const auto& message : shown) {
        if (!message) continue;
        for (const auto& attachment : message->attachments())
            if (attachment && attachment->zguid() == *zguid) return attachment;
    }
    return nullptr;
}

fs::path VKOHtmlRenderUtility::render_copy_path(const fs::path& render_folder,
                                                std::string_view zguid, std::string_view name) {
    return render_folder / safe_path_component(zguid, "attachment") / safe_path_component(name);
}

std::string VKOHtmlRenderUtility::render_copy_address(std::string_view zguid,
                                                      std::string_view name) {
    const auto escape = [](const std::string& component) {
        std::unique_ptr<char, decltype(&g_free)> text(
            g_uri_escape_string(component.c_str(), nullptr, FALSE), g_free);
        return std::string(text.get());
    };
    return escape(safe_path_component(zguid, "attachment")) + "/" +
           escape(safe_path_component(name));
}

std::string VKOHtmlRenderUtility::attachment_html(std::string_view zguid, std::string_view name,
                                                  std::string_view path) {
    const auto link = attachment_link(zguid);
    const auto html =
        VKOHtmlManager::shared().load_template(body_template::message_image_attachment, false);
    return fill_placeholders(html, {{"#ATTACHMENT_PATH#", escape_html(path)},
                                    {"#ATTACHMENT_NAME#", escape_html(name)},
                                    {"#SNIPX#", link},
                                    {"#ATTACHMENTGUID#", underscored(zguid)}});
}

std::optional<VKOInternalAttachmentReference> VKOHtmlRenderUtility::look_for_internal_attachment(
    std::string_view body, const VKOAttachment& attachment) {
    fs::path file;
    try {
        file = VKOPathUtility::attachment_file_path(attachment);
    } catch (const std::exception& e) {
        log_error(std::string("look_for_internal_attachment ") + e.what());
        return std::nullopt;
    }
    const auto content_id = attachment.contentId().value_or("cid");
    const auto file_name = file.filename().string();
    // Also as the HTML serialiser writes the address, which escapes blanks
    // and characters beyond ASCII.
    for (const auto& [id, name] : {std::pair{content_id, file_name},
                                   std::pair{platform::html::serialized_address(content_id),
                                             platform::html::serialized_address(file_name)}}) {
        const std::pair<std::string, int> searches[] = {
            {"cid:" + id + "\"", 0},
            {"cid:" + name + "\"", 0},
            {"cid:" + name + "'", 1},
            {"cid:" + id + "'", 1},
        };
        for (const auto& [text, kind] : searches) {
            const auto at = body.find(text);
            if (at != std::string_view::npos)
                return VKOInternalAttachmentReference{at, text.size(), kind};
        }
    }
    return std::nullopt;
}

std::string VKOHtmlRenderUtility::link_internal_attachments(
    std::string body, const fs::path& render_folder,
    const std::vector<std::shared_ptr<VKOAttachment>>& attachments, bool append_unreferenced,
    bool copy_files) {
    for (const auto& attachment : attachments) {
        if (!attachment) continue;
        const auto name = attachment_name(*attachment);
        const auto zguid = attachment->zguid();
        if (!zguid) continue;
        fs::path source;
        try {
            source = VKOPathUtility::attachment_file_path(*attachment);
        } catch (const std::exception& e) {
            log_error("cycling internal attachment " + name + " " + e.what());
            continue;
        }
        const auto copy = render_copy_path(render_folder, *zguid, name);
        std::string target = render_copy_address(*zguid, name);
        if (copy_files) {
            if (!file_exists(source)) {
                log_warn("missing internal attachment " + source.string());
                target = spinner_image;
            } else {
                if (!entry_exists(copy)) {
                    try {
                        copy_into_render_folder(source, copy);
                    } catch (const std::exception& e) {
                        log_error("cycling internal attachment " + name + " " + e.what());
                        continue;
                    }
                }
                if (attachment->downloaded() == 0) target = spinner_image;
            }
        }
        const auto id_attribute = " id=\"ATTACH_" + underscored(*zguid) + "\"";
        if (auto found = look_for_internal_attachment(body, *attachment)) {
            const char quote = found->quote_kind == 1 ? '\'' : '"';
            body.replace(found->location, found->length,
                         escape_html(target) + quote + id_attribute);
        } else if (append_unreferenced && attachment->uti().value_or("").rfind("text", 0) != 0) {
            try {
                body += attachment_html(*zguid, name, target);
            } catch (const std::exception& e) {
                log_error("cycling internal attachment " + name + " " + e.what());
            }
        }
    }
    return body;
}
