/*
 * Builds the HTML for messages of a thread page: header values for the templates, and for each
 * body a separate mail document that is written into the render folder and shown through an
 * iframe. render_message collects the header values and calls message_body_html, which cleans the
 * received HTML, links the attachments into it and returns the frame followed by the attachment
 * entries. Linking changes the parsed document in place, so it has to happen between cleaning and
 * serializing. Templates are filled by fill_placeholders, which inserts values as they are, so
 * text from a mail must be escaped before it is handed over. Attachment copies and the addresses
 * that point to them are derived separately from the same zguid and name, and the two derivations
 * must stay in step.
 */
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
#include "platform/foundation/scratch_file.h"
#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/attachment_shadow.h"

namespace {

using platform::html::escape_html;
namespace fs = std::filesystem;

// Turns "1A-2B" into "1A_2B". The message and attachment ids put into the markup go through here,
// so they agree with each other but no longer equal the stored zguid.
std::string underscored(std::string_view zguid) {
    std::string out(zguid);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

// Tests for ASCII blanks only. The bytes of a multi-byte UTF-8 character count as visible, so a
// name made of no-break spaces passes.
bool has_visible_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return !g_ascii_isspace(c); });
}

// Returns a view into the caller's text, so the result must be used or copied before that text
// goes away.
std::string_view trim_html_blanks(std::string_view text) {
    while (!text.empty() && g_ascii_isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Follows links and does not throw: a file that cannot be examined counts as missing.
bool file_exists(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error);
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present. A lookup that fails for a reason other than absence counts as present too.
bool entry_exists(const fs::path& file) {
    std::error_code error;
    return fs::symlink_status(file, error).type() != fs::file_type::not_found;
}

// The copy is made beside the page only; the folder of each copy is named
// by a zguid of ours and made here.
void copy_into_render_folder(const fs::path& source, const fs::path& copy) {
    // The zguid folder may not exist yet, and the copy needs it. Errors from either step are left
    // to the callers, which log them.
    platform::ensure_directory(copy.parent_path());
    platform::copy_to_new_file(source, copy);
}

// The rendering functions use this one name for the label, the copy's path and the copy's address.
// Taking the raw row name for one of them could make the address miss the copy.
std::string attachment_name(const VKOAttachment& attachment) {
    // Rows stored before names were cleaned may still carry controls.
    auto name = clean_display_name(attachment.name().value_or(""));
    return !name.empty() ? name : platform::localized("Unknow");
}

// Medium and long relative styles of the user's locale; ICU formatters are
// not for concurrent use, so each is used under its lock.
struct shared_formatter {
    std::mutex mutex;
    // May be null when ICU could not create the style; format_date then returns an empty string.
    std::unique_ptr<icu::DateFormat> format;
};

// Both formatters are made on the first call, whichever is asked for, and live as long as the
// process. They keep the default locale of that moment, so a later change of locale does not reach
// them.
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

// Works on its own copy of the list, so dropping the null entries leaves the caller's list as it
// was.
std::vector<std::shared_ptr<VKOAddress>> live(std::vector<std::shared_ptr<VKOAddress>> list) {
    std::erase_if(list, [](const auto& a) { return !a; });
    return list;
}

}  // namespace

// Replaces the keys in one pass from left to right and never scans an inserted value again, so a
// subject that contains "#CCX#" is shown literally. Where several keys match at one position, the
// first in the list wins, which also settles duplicates. A placeholder without an entry stays in
// the text.
std::string fill_placeholders(std::string_view text, const placeholder_values& values) {
    // Marks the first byte of each key, so that the search through the list runs only at bytes
    // where a key can begin.
    std::array<bool, 256> starts{};
    for (const auto& [key, value] : values)
        if (!key.empty()) starts[static_cast<unsigned char>(key.front())] = true;
    std::string out;
    out.reserve(text.size());
    // Start of the text not yet written out. It moves only when a key is replaced, so plain
    // stretches are appended whole.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!starts[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        // An empty key would match everywhere without advancing i, and the loop would never end.
        // Near the end of the text compare takes the shorter rest, so a key that is cut off there
        // does not match.
        const auto match = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
            return !entry.first.empty() && text.compare(i, entry.first.size(), entry.first) == 0;
        });
        if (match == values.end()) {
            ++i;
            continue;
        }
        // With "a#X#b" and "#X#" set to "1", the match is at i = 1: "a" is appended, then "1", and
        // i and copied become 4. The final append adds "b", giving "a1b".
        out.append(text.substr(copied, i - copied));
        out += match->second;
        i += match->first.size();
        copied = i;
    }
    // When the text ends with a key, copied equals its size and substr yields an empty view rather
    // than throwing.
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
        // ICU counts time in milliseconds as a double: 90 seconds become 90000.0.
        f.format->format(static_cast<UDate>(seconds_since_epoch) * 1000.0, text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Repeats the template once per address and joins the results; an empty list gives an empty
// string. The short form shows the name, else the mail address, else the localized "Unknown". The
// long form shows the name followed by the mail address in angle brackets.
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
            // A name consisting of blanks would show as nothing, so it is treated like a missing
            // one.
            if (name && has_visible_character(*name))
                text = escape_html(*name);
            else
                text = escape_html(mail ? *mail : platform::localized("Unknown"));
        } else {
            // Escaping comes after joining, so the angle brackets reach the page as text and not
            // as a tag. Without a name the joined text starts with a blank, which the trim takes
            // off.
            std::string full = name.value_or("");
            if (mail) full += " <" + *mail + ">";
            text = std::string(trim_html_blanks(escape_html(full)));
        }
        out += fill_placeholders(
            html, {{"#ADDRESSGUID#", address->zguid().value_or("")}, {"#ADDRESS#", text}});
    }
    return out;
}

// Returns the list instead of filled markup, so that render_message can add its own values and
// replace everything in a single pass. Throws on a null message before any template is loaded.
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
    // Without a sender the list stays empty, and both sender placeholders become empty strings.
    if (auto sender = message->from()) from.push_back(sender);
    // Null entries are dropped before use because cc.empty() below decides whether the Cc row is
    // hidden; a list of nulls alone must count as empty.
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
    // The 0 for a missing date is never formatted: both date entries test the date again and stay
    // empty, so no 1970 date appears.
    const auto seconds =
        date ? std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count()
             : 0;
    values.push_back({"#DATEX_HEADER#", date ? format_date(seconds, true) : ""});
    values.push_back({"#DATEX#", date ? format_date(seconds, false) : ""});
    values.push_back({"#SNIPPETX#", escape_html(message->snippet().value_or(""))});
    // Table mode ends here. The placeholders added below would stay as literal text in a template
    // that used them in this mode.
    if (table_mode) return values;
    values.push_back({"#MESSAGEGUID#", underscored(message->zguid().value_or(""))});
    // The star picture is switched by using its file name as a key: a starred message has the name
    // in the template replaced by the selected one, any other keeps it and is dimmed to 0.2.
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

// Besides returning the block, this writes the mail's document into render_folder and may copy
// attachments there. It asks for neither stripping nor splitting, so the quote stays in the mail
// and is only marked for the toggle.
std::string VKOHtmlRenderUtility::render_message(VKOMessage& message, const fs::path& render_folder,
                                                 bool visible, bool can_toggle, bool selected,
                                                 std::int64_t remote_images) {
    auto& manager = VKOHtmlManager::shared();
    const auto html = manager.load_template(body_template::message, false);
    const auto thread = message.thread();
    // Only the value 1 for remote_images lets remote pictures load; any other hides them. The same
    // test is handed to message_body_html, and the two must agree for the page's flag to match the
    // cleaned mail.
    placeholder_values values = {
        {"#MESSAGE_VISIBILEX#", visible ? "true" : "false"},
        {"#MESSAGE_SELECTEDX#", selected ? "true" : "false"},
        {"#MESSAGE_HIDE_IMAGESX#", remote_images == 1 ? "false" : "true"},
        {"#MESSAGE_FILEX#", thread && thread->temp() == 1 ? "true" : "false"},
    };
    auto header = message_header_values(&message, false, can_toggle);
    values.insert(values.end(), header.begin(), header.end());
    // A collapsed message's body stays unloaded until it is opened: a page
    // counts as loaded only once every frame has loaded its document.
    auto body =
        message_body_html(message, render_folder, false, false, remote_images == 1, !visible);
    // The inline style sheets are the mail document's own (message_body_html).
    values.push_back({"#MESSAGE_CONTENTX#", body.html});
    // Header, flags and content are filled together. A second pass over the result would also
    // replace placeholder text that came from a subject or an attachment name.
    return fill_placeholders(html, values);
}

// --- bodies ---

namespace {

// The height a mail's viewport lengths are taken against. Its frame is made
// as tall as the mail, so the frame itself cannot be the measure: a block as
// tall as the view would grow with it, and what follows it would never be
// shown. A fixed height also lays a mail out alike in the reading pane, in a
// window of its own and on paper.
constexpr double k_mail_viewport_height = 720;

// The received HTML parsed and cleaned, its head's style sheets kept (they
// are the mail's own look, and its document is its own); with `strip_quotes`
// or `only_quote` the first match of each quote and signature selector is
// taken out (and, with `only_quote`, is all the document keeps); with
// `mark_quotes` it stays, marked with `quote_class` for the page's quote
// toggle (no class of the mail's own can take that name: the cleaner
// prefixes them). The flag tells whether a part was found. Throws html_error
// when the HTML cannot be parsed or a part cannot be moved.
std::pair<platform::html::document, bool> cleaned_body(std::string_view html, bool strip_quotes,
                                                       bool only_quote, bool mark_quotes,
                                                       std::string_view scope_class,
                                                       bool allow_remote_images) {
    auto doc = platform::html::document::parse(html);
    // The mail's names are its box's own too: a link or an image map of one
    // mail never reaches a name of another mail of the page.
    const auto names =
        std::string(platform::html::mail_name_prefix) + std::string(scope_class) + "-";
    // Cleaning comes before the quote search, so parts set aside for only_quote are clean too, and
    // the quote class added afterwards is not given the mail's prefix.
    platform::html::sanitize(doc, {.allow_remote_images = allow_remote_images,
                                   .prefix_names = true,
                                   .name_prefix = names,
                                   .style_scope = "." + std::string(scope_class),
                                   .viewport_height = k_mail_viewport_height});
    if (!strip_quotes && !only_quote && !mark_quotes) return {std::move(doc), false};
    // css finds the part; tag is the text put before the error in the log.
    struct selector {
        const char* css;
        const char* tag;
    };
    // The order counts when parts are taken out: a blockquote nested in a removed .gmail_quote
    // leaves with it, so the last selector takes the next blockquote still in the mail, if there
    // is one.
    static constexpr selector selectors[] = {
        {".velmora_on", "velmora_on "},
        {".gmail_signature", "gmail_signature "},
        {".gmail_quote", "gmail_quote "},
        {"#AppleMailSignature", "gmail_quote "},
        {"#CanarySig", "gmail_quote "},
        {"div[name=messageSignatureSection]", "gmail_quote "},
        {"blockquote[type=cite]", "blockquote "},
    };
    bool found = false;
    // Collects the parts for only_quote. If no selector matches, the caller gets this empty body.
    auto parts = platform::html::document::parse("<html><body></body></html>");
    for (const auto& s : selectors) {
        // Caught per selector, so a failure with one part is logged and the remaining selectors
        // still run.
        try {
            // The cleaned mail carries its names with the mail's prefix.
            auto matches = doc.select(platform::html::mail_selector(s.css, names));
            if (matches.empty()) continue;
            found = true;
            if (mark_quotes) {
                // The part keeps its own classes, with the quote class appended after a blank. An
                // element that matches two selectors gets the class twice, which means the same as
                // once in a class list.
                auto& part = matches.front();
                const auto classes = part.attribute("class");
                part.set_attribute("class", (classes ? *classes + " " : std::string()) +
                                                VKOHtmlRenderUtility::quote_class);
                continue;
            }
            if (only_quote) parts.append_to_body(matches.front());
            matches.front().remove();
        } catch (const platform::html::html_error& e) {
            log_error(std::string(s.tag) + e.what());
        }
    }
    return {only_quote ? std::move(parts) : std::move(doc), found};
}

}  // namespace

// Gives the body markup as a string, with the quotes cut out or alone, and whether any were found.
// Quotes are not marked here, so the toggle's class is not added.
std::pair<std::string, bool> VKOHtmlRenderUtility::split_quote_html(std::string_view html,
                                                                    bool strip_quotes,
                                                                    bool only_quote,
                                                                    std::string_view scope_class,
                                                                    bool allow_remote_images) {
    try {
        auto [doc, found] =
            cleaned_body(html, strip_quotes, only_quote, false, scope_class, allow_remote_images);
        return {doc.serialize_body(), found};
    } catch (const platform::html::html_error& e) {
        // Never the received HTML as it came: nothing is better than that.
        log_error(std::string("generating html ") + e.what());
        return {std::string(), false};
    }
}

std::string VKOHtmlRenderUtility::plain_text_to_html(std::string_view text) {
    return mail_text::plain_text_to_html(text);
}

// A stored zguid gives the same class each time: "1A-2B" becomes the root class followed by
// "-1A_2B". A message without one gets a new random class on every call, so call this once per
// rendering and pass the result on.
std::string VKOHtmlRenderUtility::mail_scope_class(VKOMessage& message) {
    auto zguid = message.zguid().value_or("");
    if (zguid.empty()) {
        // GLib hands over ownership of the string; it is copied into zguid before being freed.
        gchar* fresh = g_uuid_string_random();
        zguid = fresh;
        g_free(fresh);
    }
    // Only letters, digits and "_": the class goes into markup and into
    // selectors unquoted.
    for (auto& c : zguid)
        if (!g_ascii_isalnum(c)) c = '_';
    return std::string(mail_root_class) + "-" + zguid;
}

// body_html and css go in unchanged: the body must already be cleaned or escaped, and css must
// bring its own style elements. The div has to carry scope_class because the cleaner is given that
// class as the scope of the mail's style sheets.
std::string VKOHtmlRenderUtility::mail_document(std::string_view body_html,
                                                std::string_view scope_class,
                                                std::string_view css) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\">" + std::string(css) +
           "</head><body><div class=\"" + mail_root_class + " " + std::string(scope_class) + "\">" +
           std::string(body_html) + "</div></body></html>\n";
}

// The source is a bare file name, so it resolves against the address of the page holding the
// frame. Lazy loading leaves the document unfetched until the frame is needed.
std::string VKOHtmlRenderUtility::mail_frame(std::string_view file_name, bool lazy) {
    // Same origin only, so that the page's own script can size the frame to
    // its document and read its text; nothing of the mail may run, submit,
    // open or navigate. The name is ours (letters, digits, "-", "_").
    return std::string("<iframe class=\"") + mail_box_class + "\" sandbox=\"allow-same-origin\"" +
           (lazy ? " loading=\"lazy\"" : "") + " src=\"" + escape_html(file_name) + "\"></iframe>";
}

bool VKOHtmlRenderUtility::copy_image_attach(const VKOAttachmentShadow& shadow,
                                             const fs::path& render_folder) {
    return copy_image_attach(shadow.zguid, shadow.name, shadow.path, render_folder);
}

// Returns true when the copy is in place, whether made now or earlier, and false when the source
// is missing or the copy fails; both failures are logged, not thrown.
bool VKOHtmlRenderUtility::copy_image_attach(std::string_view zguid, std::string_view name,
                                             const fs::path& file, const fs::path& render_folder) {
    const auto destination = render_copy_path(render_folder, zguid, name);
    // The caller may pass the render copy itself as the source, in which case there is nothing to
    // do.
    if (destination == file) return true;
    if (!file_exists(file)) {
        log_warn("mssing external attachment " + file.string());
        return false;
    }
    // An existing entry counts as the finished copy, so rendering a thread again does not copy the
    // file again.
    if (entry_exists(destination)) return true;
    try {
        copy_into_render_folder(file, destination);
        return true;
    } catch (const std::exception& e) {
        log_error("copy_image_attach attachment " + std::string(name) + " " + e.what());
        return false;
    }
}

// Writes the mail as a document of its own and returns the frame that shows it, followed by the
// attachment entries. Without split_quote the quote is marked; with it the quote is cut out, or
// kept alone if only_quote is set too. If the HTML cannot be parsed, the body stays empty but the
// document is still written, so the frame has a file to load.
VKOHtmlRenderResult VKOHtmlRenderUtility::message_body_html(VKOMessage& message,
                                                            const fs::path& render_folder,
                                                            bool only_quote, bool split_quote,
                                                            bool allow_remote_images,
                                                            bool lazy_frame) {
    VKOHtmlRenderResult result;
    const auto attachments = VKOMessageUtility::message_attachments(
        message, attachment_type_filter::all, downloaded_filter::any);
    std::string body;
    std::string entries;
    const auto html = message.html();
    // Taken once, because cleaner, wrapper and file name must share it even when it is random. For
    // the zguid "1A-2B" the file is "mail-1A_2B.html", "mail-1A_2B-split.html" or
    // "mail-1A_2B-quote.html".
    const auto scope = mail_scope_class(message);
    // Named after the message and what was asked, so that the print page and
    // the thread page of one thread each keep their own.
    const auto file_name = "mail-" + scope.substr(std::string_view(mail_root_class).size() + 1) +
                           (!split_quote ? ""
                            : only_quote ? "-quote"
                                         : "-split") +
                           ".html";
    if (html && !html->empty()) {
        auto thread = message.thread();
        // In a thread of one message the quoted text may appear nowhere else, so a split without
        // only_quote leaves it in. No flag is then set for cleaned_body, which skips the search
        // and reports no quote.
        const bool strip = split_quote && thread && thread->messages().size() > 1;
        try {
            auto [doc, found] = cleaned_body(*html, strip, split_quote && only_quote, !split_quote,
                                             scope, allow_remote_images);
            // Marking a quote also sets found, so has_quote is limited to the split modes.
            result.has_quote = split_quote && found;
            // Only attachments that are not external are linked here; the loop further down
            // handles the external ones, so none is listed twice.
            if (!attachments.empty())
                entries = link_internal_attachments(
                    doc, render_folder,
                    VKOMessageUtility::message_attachments(
                        message, attachment_type_filter::not_external, downloaded_filter::any),
                    true, true);
            // Must follow the linking, or the replaced image addresses would be missing from the
            // text.
            body = doc.serialize_content();
        } catch (const platform::html::html_error& e) {
            log_error(std::string("generating html ") + e.what());
        }
    } else {
        body = plain_text_to_html(message.text().value_or(""));
    }
    result.document = mail_document(body, scope, VKOHtmlManager::shared().load_inline_css());
    result.document_file = render_folder / file_name;
    // The file is written before the frame naming it is returned, so a page built from the result
    // finds it.
    platform::write_scratch_file(result.document_file, result.document);
    result.html = mail_frame(file_name, lazy_frame) + entries;
    if (attachments.empty()) return result;

    auto& manager = VKOHtmlManager::shared();
    for (const auto& attachment : attachments) {
        const auto zguid = attachment->zguid();
        // A row without a zguid can have neither a link nor a folder for its copy, so it gets no
        // entry.
        if (attachment->external() != 1 || !zguid) continue;
        const auto name = attachment_name(*attachment);
        const auto file = VKOPathUtility::attachment_file_path(*attachment);
        // The spinner stands in until the file is on disk and the row no longer says it is not
        // downloaded. Otherwise this is the address of the copy made below.
        const std::string preview = file_exists(file) && attachment->downloaded() != 0
                                        ? render_copy_address(*zguid, name)
                                        : spinner_image;
        placeholder_values values;
        std::string entry;
        // Known by the row itself: a snapshot asks for a Gmail id, which the
        // attachment of a message file has not.
        if (attachment->is_image() >= 1 || attachment->is_pdf() >= 1)
            copy_image_attach(*zguid, name, file, render_folder);
        // A tile shows a picture only of a picture: any other file in an
        // image element is a broken image, so it shows its kind's icon.
        if (attachment->is_image() >= 1) {
            entry = manager.load_template(body_template::message_image_attachment, false);
            values.push_back({"#ATTACHMENT_PATH#", escape_html(preview)});
        } else {
            entry = manager.load_template(body_template::message_attachment, false);
        }
        // Name, link and id are common to both kinds of tile. The link holds the original zguid,
        // from which attachment_zguid finds the row again; the id holds the underscored one.
        values.push_back({"#ATTACHMENT_NAME#", escape_html(name)});
        values.push_back({"#SNIPX#", attachment_link(*zguid)});
        values.push_back({"#ATTACHMENTGUID#", underscored(*zguid)});
        result.html += fill_placeholders(entry, values);
    }
    return result;
}

// --- attachment links and entries ---

std::string VKOHtmlRenderUtility::attachment_link(std::string_view zguid) {
    // The zguid is Base64 encoded after the scheme: "AB" becomes "QUI=". GLib allocates the text,
    // and the unique_ptr frees it once it has been copied.
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(zguid.data()), zguid.size()), g_free);
    return std::string(attachment_scheme) + encoded.get();
}

// Reverses attachment_link. Gives none for another scheme, for text that does not decode and for
// an empty zguid.
std::optional<std::string> VKOHtmlRenderUtility::attachment_zguid(std::string_view link) {
    const std::string_view scheme(attachment_scheme);
    // For a link shorter than the scheme substr returns what there is, so the comparison fails
    // without throwing.
    if (link.substr(0, scheme.size()) != scheme) return std::nullopt;
    auto encoded = link.substr(scheme.size());
    // A browser may hand the address back with a closing slash.
    while (!encoded.empty() && encoded.back() == '/') encoded.remove_suffix(1);
    auto zguid = mail_text::decode_base64url(encoded);
    if (!zguid || zguid->empty()) return std::nullopt;
    return zguid;
}

// Searches only the messages passed in, so a link naming an attachment of any other message gives
// null, just as a malformed link does.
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

// A folder per zguid keeps two attachments of the same name apart. Both parts are cleaned, so a
// name from a mail cannot add path levels of its own.
fs::path VKOHtmlRenderUtility::render_copy_path(const fs::path& render_folder,
                                                std::string_view zguid, std::string_view name) {
    return render_folder / safe_path_component(zguid, "attachment") / safe_path_component(name);
}

// The relative address of the file at render_copy_path. The components are the same and in the
// same order, so a change to one function needs the same change in the other.
std::string VKOHtmlRenderUtility::render_copy_address(std::string_view zguid,
                                                      std::string_view name) {
    // Escapes one component at a time, since "/" would be escaped as well; the separator is added
    // afterwards. A blank becomes "%20", and non-ASCII bytes are escaped too: "é" becomes
    // "%C3%A9".
    const auto escape = [](const std::string& component) {
        std::unique_ptr<char, decltype(&g_free)> text(
            g_uri_escape_string(component.c_str(), nullptr, FALSE), g_free);
        return std::string(text.get());
    };
    return escape(safe_path_component(zguid, "attachment")) + "/" +
           escape(safe_path_component(name));
}

// path and name are escaped here, so pass them raw. The link needs no escaping, as Base64 has no
// characters that are special in markup.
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

// Gives the names a "cid:" address may stand for, as written and, if different, percent-decoded: "
// CID:a%40b " yields "a%40b" and "a@b". Any other address yields an empty list.
std::vector<std::string> VKOHtmlRenderUtility::content_id_references(const std::string& value) {
    std::vector<std::string> out;
    const auto text = trim_html_blanks(value);
    // The size test comes first because the view is not null-terminated, and the comparison could
    // otherwise read past its end.
    if (text.size() < 4 || g_ascii_strncasecmp(text.data(), "cid:", 4) != 0) return out;
    out.emplace_back(text.substr(4));
    std::unique_ptr<char, decltype(&g_free)> decoded(
        g_uri_unescape_string(out.front().c_str(), nullptr), g_free);
    // GLib returns null for an invalid escape; then only the written form is used.
    if (decoded && out.front() != decoded.get()) out.emplace_back(decoded.get());
    return out;
}

std::vector<VKOInternalAttachmentReference> VKOHtmlRenderUtility::look_for_internal_attachment(
    const platform::html::document& body, const VKOAttachment& attachment) {
    // An attachment whose path cannot be determined is logged and reported as not referenced.
    fs::path file;
    try {
        file = VKOPathUtility::attachment_file_path(attachment);
    } catch (const std::exception& e) {
        log_error(std::string("look_for_internal_attachment ") + e.what());
        return {};
    }
    // The attributes the cleaner leaves an image address in, which alone
    // may hold a "cid:" reference that loads something.
    std::vector<VKOInternalAttachmentReference> addresses;
    // Collects the candidates once, as they are searched up to twice below: src for img,
    // background for body and the table elements.
    for (auto& element : body.all_elements()) {
        const auto name = element.name();
        const char* attribute =
            name == "img" ? "src"
            : name == "body" || name == "table" || name == "tr" || name == "td" || name == "th"
                ? "background"
                : nullptr;
        if (attribute && element.attribute(attribute)) addresses.push_back({element, attribute});
    }
    const auto names = content_id_references;
    // An attachment without a content id is looked up under the literal "cid" first, which matches
    // only the address "cid:cid".
    const auto content_id = attachment.contentId().value_or("cid");
    std::vector<VKOInternalAttachmentReference> references;
    // The content id has precedence; the name of the stored file is tried only when the id matched
    // nothing. All elements that refer to the attachment are returned, so a picture used twice is
    // linked twice.
    for (const auto& wanted : {content_id, file.filename().string()}) {
        for (const auto& reference : addresses) {
            const auto found = names(reference.element.attribute(reference.attribute).value_or(""));
            if (std::find(found.begin(), found.end(), wanted) != found.end())
                references.push_back(reference);
        }
        if (!references.empty()) break;
    }
    return references;
}

// Points the body's "cid:" images at the copies in the render folder and returns entries for
// attachments the body does not refer to. The body is changed in place, so serialize it
// afterwards. A problem handled here is logged and concerns one attachment; the others still get
// their turn.
std::string VKOHtmlRenderUtility::link_internal_attachments(
    platform::html::document& body, const fs::path& render_folder,
    const std::vector<std::shared_ptr<VKOAttachment>>& attachments, bool append_unreferenced,
    bool copy_files) {
    std::string entries;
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
        // Without copy_files the disk is not consulted, and the body gets the copy's address
        // whether or not the copy exists.
        if (copy_files) {
            if (!file_exists(source)) {
                log_warn("missing internal attachment " + source.string());
                target = spinner_image;
            } else {
                // A copy from an earlier rendering is kept. If a new copy fails, the attachment is
                // skipped and gets neither a link nor an entry.
                if (!entry_exists(copy)) {
                    try {
                        copy_into_render_folder(source, copy);
                    } catch (const std::exception& e) {
                        log_error("cycling internal attachment " + name + " " + e.what());
                        continue;
                    }
                }
                // The file may exist while the row still says it is not downloaded; the spinner is
                // shown in that case too.
                if (attachment->downloaded() == 0) target = spinner_image;
            }
        }
        if (auto found = look_for_internal_attachment(body, *attachment); !found.empty()) {
            try {
                // The id is set after cleaning and so carries no mail prefix: the zguid "1A-2B"
                // gives "ATTACH_1A_2B".
                for (auto& reference : found) {
                    reference.element.set_attribute(reference.attribute, target);
                    reference.element.set_attribute("id", "ATTACH_" + underscored(*zguid));
                }
            } catch (const platform::html::html_error& e) {
                log_error("cycling internal attachment " + name + " " + e.what());
            }
        } else if (append_unreferenced && attachment->uti().value_or("").rfind("text", 0) != 0) {
            // Attachments whose type starts with "text" get no entry. A missing type counts as
            // empty and does get one.
            try {
                entries += attachment_html(*zguid, name, target);
            } catch (const std::exception& e) {
                log_error("cycling internal attachment " + name + " " + e.what());
            }
        }
    }
    return entries;
}
