#include "composer/drafts/draft_html_utility.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "Core/utilities/string_utilities.h"
#include "content/address_utility.h"
#include "content/mail_text.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"
#include "store/model/model.h"

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    bool changed = false;
    while (true) {
        auto at = text.find(from, start);
        if (at == std::string::npos) break;
        if (!changed) out.reserve(text.size());
        changed = true;
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    if (!changed) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// Whether "<" + the tag stands anywhere in the text, in any letter case.
bool has_tag(std::string_view text, std::string_view tag) {
    for (auto at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1))
        if (starts_with_ignoring_case(text, at + 1, tag)) return true;
    return false;
}

// The text without the opening tags "<" + tag + anything but ">" + ">" of
// any of the tags (letter case ignored), in one pass: what the tag-by-tag
// removal gives, at a cost that stays linear for large bodies.
std::string remove_opening_tags(std::string_view text,
                                std::initializer_list<std::string_view> tags) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto at = text.find('<'); at != std::string_view::npos;) {
        std::size_t end = std::string_view::npos;
        for (auto tag : tags) {
            if (!starts_with_ignoring_case(text, at + 1, tag)) continue;
            end = text.find('>', at + 1 + tag.size());
            break;
        }
        if (end == std::string_view::npos) {
            at = text.find('<', at + 1);
            continue;
        }
        out.append(text.substr(copied, at - copied));
        copied = end + 1;
        at = text.find('<', copied);
    }
    out.append(text.substr(copied));
    return out;
}

// An image source without the blanks and quote marks that broken markup
// leaves around it.
std::string bare_source(std::string_view value) {
    const auto first = value.find_first_not_of(" \t\r\n\f\"'");
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(" \t\r\n\f\"'");
    return std::string(value.substr(first, last - first + 1));
}

// Where the tag that opens at `at` ends (just past its ">", outside quoted
// attribute values), or the end of the text.
std::size_t tag_end(std::string_view html, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at + 1; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return html.size();
}

// The replacements made only where the clean-ups aim, in the tags and in
// style sheets: the mail's own text stays as written, whatever it says.
template <std::size_t N>
std::string replace_in_markup(std::string_view html,
                              const std::pair<std::string, std::string> (&replacements)[N]) {
    std::string out;
    out.reserve(html.size());
    const auto tidy = [&](std::string_view markup) {
        std::string piece(markup);
        for (const auto& [from, to] : replacements) replace_all(piece, from, to);
        out += piece;
    };
    std::size_t at = 0;
    while (at < html.size()) {
        const auto open = html.find('<', at);
        if (open == std::string_view::npos) break;
        out.append(html.substr(at, open - at));
        at = tag_end(html, open);
        tidy(html.substr(open, at - open));
        if (!starts_with_ignoring_case(html, open + 1, "style")) continue;
        auto close = html.find('<', at);
        while (close != std::string_view::npos &&
               !starts_with_ignoring_case(html, close + 1, "/style"))
            close = html.find('<', close + 1);
        if (close == std::string_view::npos) close = html.size();
        tidy(html.substr(at, close - at));
        at = close;
    }
    if (at < html.size()) out.append(html.substr(at));
    return out;
}

// Where the mail's body tag opens, or npos.
std::size_t body_tag_at(std::string_view html) {
    for (auto at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (!starts_with_ignoring_case(html, at + 1, "body")) continue;
        const auto next = at + 5;
        if (next >= html.size()) return std::string_view::npos;
        const char c = html[next];
        if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
            return at;
    }
    return std::string_view::npos;
}

std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f");
    std::string out(text.substr(first, last - first + 1));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool only_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view k_digits = "0123456789";

// A colour written as a hexadecimal triple or quadruple, a functional rgb or
// hsl form of numbers alone, or a keyword.
bool is_plain_color(std::string_view value) {
    if (value.starts_with('#'))
        return (value.size() == 4 || value.size() == 5 || value.size() == 7 || value.size() == 9) &&
               only_of(value.substr(1), "0123456789abcdef");
    for (std::string_view function : {"rgb(", "rgba(", "hsl(", "hsla("})
        if (value.starts_with(function) && value.ends_with(')'))
            return only_of(value.substr(function.size(), value.size() - function.size() - 1),
                           "0123456789.,% /deg");
    return value.size() <= 30 && only_of(value, k_letters);
}

// Family names, quoted or not, separated by commas: no escape, bracket or
// function can be written with these characters, and every quote closes.
bool is_plain_font_family(std::string_view value) {
    if (value.size() > 200 || !only_of(value, "abcdefghijklmnopqrstuvwxyz0123456789 ,-_'\""))
        return false;
    return std::count(value.begin(), value.end(), '"') % 2 == 0 &&
           std::count(value.begin(), value.end(), '\'') % 2 == 0;
}

bool is_plain_font_size(std::string_view value) {
    for (std::string_view keyword : {"xx-small", "x-small", "small", "medium", "large", "x-large",
                                     "xx-large", "smaller", "larger"})
        if (value == keyword) return true;
    for (std::string_view unit : {"px", "pt", "em", "rem", "%"})
        if (value.ends_with(unit) && value.size() - unit.size() <= 6)
            return only_of(value.substr(0, value.size() - unit.size()), ".0123456789");
    return false;
}

// The look the sender gave the whole mail on its body (text colour, ground,
// font), as declarations for the quote's container. Received mail chooses
// these values, so each is kept only in a form that is a colour, a font name
// or a size and nothing else: none can load, run or leave the attribute.
std::string body_look(std::string_view html) {
    const auto at = body_tag_at(html);
    if (at == std::string_view::npos) return {};
    std::map<std::string, std::string> look;
    const auto take = [&](const std::string& property, const std::string& value) {
        if (value.empty()) return;
        if ((property == "color" || property == "background-color") && is_plain_color(value))
            look[property] = value;
        else if (property == "background" && is_plain_color(value))
            look["background-color"] = value;
        else if (property == "font-family" && is_plain_font_family(value))
            look[property] = value;
        else if (property == "font-size" && is_plain_font_size(value))
            look[property] = value;
    };
    try {
        const auto tag = html.substr(at, tag_end(html, at) - at);
        auto document = platform::html::document::parse(std::string(tag) + "</body>");
        auto bodies = document.elements("body");
        if (bodies.empty()) return {};
        const auto& body = bodies.front();
        // The style attribute wins over the old presentational ones.
        if (auto text = body.attribute("text")) take("color", lower_trimmed(*text));
        if (auto ground = body.attribute("bgcolor"))
            take("background-color", lower_trimmed(*ground));
        if (auto style = body.attribute("style")) {
            const auto css = platform::html::sanitize_css_declarations(*style);
            std::size_t start = 0;
            while (start <= css.size()) {
                auto end = css.find(';', start);
                if (end == std::string::npos) end = css.size();
                const std::string_view declaration(css.data() + start, end - start);
                if (const auto colon = declaration.find(':'); colon != std::string_view::npos)
                    take(lower_trimmed(declaration.substr(0, colon)),
                         lower_trimmed(declaration.substr(colon + 1)));
                start = end + 1;
            }
        }
    } catch (const std::exception& e) {
        log_error(std::string("regex body fail ") + e.what());
        return {};
    }
    std::string out;
    for (const auto& [property, value] : look)
        out += (out.empty() ? "" : "; ") + property + ": " + value;
    return out;
}

// Text as HTML that shows the same characters and keeps its line breaks;
// a long unbroken run may break anywhere, as in the reading page.
std::string text_as_html(std::string_view text) {
    std::string escaped = mail_text::escape_text_breakable(text);
    replace_all(escaped, "\r\n", "<br>");
    replace_all(escaped, "\r", "<br>");
    replace_all(escaped, "\n", "<br>");
    return escaped;
}

// The body of received HTML after the allow-list: nothing in it can run,
// embed, redirect or load what the user did not ask for.
std::string sanitized_body(std::string_view html) {
    try {
        auto document = platform::html::document::parse(html);
        platform::html::sanitize_options options;
        // The quoted images stay as the sender wrote them; whether the editor
        // loads them is the page's own rule.
        options.allow_remote_images = true;
        // The body lands in the page the user types in, and goes out with
        // the reply.
        options.in_flow_positions = true;
        // The reading page's rule for the mail's names: none of them can be
        // taken for a member of the editor page's document or window. Our own
        // classes (signature, quote) share the body and are cleaned again
        // when a draft opens, so classes stay as written.
        options.prefix_names = true;
        options.prefix_classes = false;
        platform::html::sanitize(document, options);
        return document.serialize_body();
    } catch (const std::exception& e) {
        // Nothing of a body that cannot be cleaned reaches the draft.
        log_error(std::string("clean_html cannot sanitise ") + e.what());
        return {};
    }
}

std::string image_proxy_prefix() {
    return "src=\"https://" +
           service_setting("image_proxy_host", "ci3.googleusercontent.com/proxy/") + "https";
}

template <class Make>
std::string format_with(std::chrono::system_clock::time_point moment, Make make) {
    // One formatter per thread: ICU formatters are not safe to share.
    thread_local std::unique_ptr<icu::DateFormat> formatter(make());
    if (!formatter) return {};
    const UDate when = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count());
    icu::UnicodeString text;
    formatter->format(when, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string VKODraftHtmlUtility::long_date(std::chrono::system_clock::time_point moment) {
    return format_with(moment, [] {
        return icu::DateFormat::createDateInstance(icu::DateFormat::kLong,
                                                   icu::Locale::getDefault());
    });
}

std::string VKODraftHtmlUtility::medium_time(std::chrono::system_clock::time_point moment) {
    return format_with(moment, [] {
        return icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium,
                                                   icu::Locale::getDefault());
    });
}

std::string VKODraftHtmlUtility::render_content(const VKOComposerContentBag& bag) {
    const auto signature = [&] { return VKODraftSignatureUtility::signature_block(bag); };
    switch (bag.composer_typex) {
        case composer_type::new_:
        case composer_type::url:
            return "<br><br/> " + signature() + "<br/>";
        case composer_type::reply:
        case composer_type::reply_all:
        case composer_type::forward:
            return "<br>" + quote_reply(bag);
        case composer_type::editor:
            return clean_html(bag.text, bag.html, true);
        case composer_type::mail_to:
            return "<br>" + signature() + "<br/>" + clean_html(bag.text, bag.html, false);
        case composer_type::custom:
            if (bag.custom_html) return "<br>" + sanitized_body(*bag.custom_html);
            return "<br>" + signature() + "<br/>";
    }
    return {};
}

VKOComposerContentRender VKODraftHtmlUtility::rewrite_images(
    const std::optional<std::string>& text, const std::optional<std::string>& html) {
    VKOComposerContentRender render;
    if (html && !html->empty()) {
        render.is_html = true;
        render.content = *html;
        if (!has_tag(*html, "img")) return render;
        // Only the source attribute of each image changes, on the parsed
        // document: a value written anywhere else in the mail stays as it is,
        // and the work grows with the mail, not with its images times its
        // size. The serialiser quotes every value.
        try {
            auto document = platform::html::document::parse(*html);
            for (auto& image : document.elements("img")) {
                const auto source = image.attribute("src");
                if (!source) continue;
                const auto bare = bare_source(*source);
                if (bare != *source) image.set_attribute("src", bare);
            }
            render.content = document.serialize();
        } catch (const std::exception& e) {
            log_error(std::string("regex sub img fail ") + e.what());
        }
        return render;
    }
    if (text && !text->empty()) render.content = *text;
    return render;
}

std::string VKODraftHtmlUtility::clean_html(const std::optional<std::string>& text,
                                            const std::optional<std::string>& html,
                                            bool skip_wrapper) {
    auto render = rewrite_images(text, html);
    std::string content;
    if (render.is_html) {
        content = remove_opening_tags(render.content,
                                      {"!DOCTYPE", "html", "/html", "head", "/head", "meta"});
        if (has_tag(content, "title")) content = clean_tag_till_closure("title", content);
        const std::string proxy = image_proxy_prefix();
        const std::pair<std::string, std::string> replacements[] = {
            {"height=\"100%\"", ""},      {"height= \"100%\"", ""},     {"height =\"100%\"", ""},
            {"height:auto;", ""},         {"height:100%;", ""},         {"height: 100%;", ""},
            {"height:100%", ""},          {"height: 100%", ""},         {"target=\n", "target="},
            {"href=\n", "href="},         {"src=\n", "src="},           {"src=\"%20", "src=\""},
            {"href=\"3D&quot;", "href="}, {"href=\"3d&quot;", "href="}, {proxy, "src=\"https"},
            {proxy, "src=\"https"},       {"target=\"_blank\"", ""},    {"target='_blank'", ""},
            {"min-height", ""},
        };
        content = replace_in_markup(content, replacements);
        content = sanitized_body(content);
    } else {
        content = text_as_html(render.content);
    }
    if (skip_wrapper) return content;
    return "<div class=\"kova_container_class\"><div class=\"kova_content_class\">" + content +
           "</div></div>";
}

VKOPreparedQuote VKODraftHtmlUtility::prepare_quote(const std::optional<std::string>& text,
                                                    const std::optional<std::string>& html) {
    std::string content = clean_html(text, html, false);
    for (const char* tag : {"style", "title"})
        if (has_tag(content, tag)) content = clean_tag_till_closure(tag, content);
    // The cleaned content has lost the body tag: its look is read from the
    // mail as it came.
    const std::string look = html ? body_look(*html) : std::string();
    content = remove_opening_tags(content, {"body", "/body"});
    const std::string container =
        look.empty() ? "<div>" : "<div style=\"" + platform::html::escape_html(look) + "\">";
    return {text, html,
            "<blockquote type=\"cite\" class=\"blockquote_class\">" + container + content +
                "</div></blockquote>"};
}

std::string VKODraftHtmlUtility::quote_reply(const VKOComposerContentBag& bag) {
    const std::string signature = VKODraftSignatureUtility::signature_block(bag) + "<br/>";
    if (bag.initial_text) return signature + *bag.initial_text;
    const auto& prepared = bag.prepared_quote;
    const std::string quote = prepared && prepared->text == bag.text && prepared->html == bag.html
                                  ? prepared->quote
                                  : prepare_quote(bag.text, bag.html).quote;

    std::string name, address;
    auto moment = std::chrono::system_clock::now();
    if (bag.reply_message) {
        if (auto from = bag.reply_message->from()) {
            name = VKOAddressUtility::display_name(from.get(), false);
            address = from->mail().value_or("");
        }
        if (auto date = bag.reply_message->date()) moment = *date;
    }
    using platform::html::escape_html;
    const std::string header = "<br/><p class=\"kova_reply_on_div\">" + platform::localized("On") +
                               " " + long_date(moment) + " at " + medium_time(moment) + ", " +
                               escape_html(name) + "(<a href=\"mailto:" + escape_html(address) +
                               "\">" + escape_html(address) + "</a>) " +
                               platform::localized("wrote");
    return signature + header + quote;
}
