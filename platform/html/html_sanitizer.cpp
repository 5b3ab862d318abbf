#include "platform/html/html_sanitizer.h"

#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace platform::html {
namespace {

using namespace std::string_view_literals;

// Gone with everything inside: they run, embed, submit, redirect, load or
// swallow the rest of the page.
constexpr std::array dropped_elements = {
    "applet"sv, "audio"sv,  "base"sv,     "basefont"sv,  "bgsound"sv,  "canvas"sv, "datalist"sv,
    "dialog"sv, "embed"sv,  "frame"sv,    "frameset"sv,  "iframe"sv,   "input"sv,  "keygen"sv,
    "link"sv,   "math"sv,   "meta"sv,     "noembed"sv,   "noframes"sv, "object"sv, "optgroup"sv,
    "option"sv, "output"sv, "param"sv,    "plaintext"sv, "portal"sv,   "script"sv, "select"sv,
    "source"sv, "svg"sv,    "template"sv, "textarea"sv,  "title"sv,    "track"sv,  "video"sv,
    "xml"sv,    "xmp"sv};

// Kept with their allowed attributes. Everything else is unwrapped.
constexpr std::array kept_elements = {
    "a"sv,          "abbr"sv,     "acronym"sv, "address"sv, "area"sv,    "article"sv,
    "aside"sv,      "b"sv,        "bdi"sv,     "bdo"sv,     "big"sv,     "blockquote"sv,
    "body"sv,       "br"sv,       "caption"sv, "center"sv,  "cite"sv,    "code"sv,
    "col"sv,        "colgroup"sv, "dd"sv,      "del"sv,     "details"sv, "dfn"sv,
    "dir"sv,        "div"sv,      "dl"sv,      "dt"sv,      "em"sv,      "fieldset"sv,
    "figcaption"sv, "figure"sv,   "font"sv,    "footer"sv,  "h1"sv,      "h2"sv,
    "h3"sv,         "h4"sv,       "h5"sv,      "h6"sv,      "head"sv,    "header"sv,
    "hgroup"sv,     "hr"sv,       "html"sv,    "i"sv,       "img"sv,     "ins"sv,
    "kbd"sv,        "label"sv,    "legend"sv,  "li"sv,      "main"sv,    "map"sv,
    "mark"sv,       "menu"sv,     "nav"sv,     "ol"sv,      "p"sv,       "pre"sv,
    "q"sv,          "rp"sv,       "rt"sv,      "ruby"sv,    "s"sv,       "samp"sv,
    "section"sv,    "small"sv,    "span"sv,    "strike"sv,  "strong"sv,  "style"sv,
    "sub"sv,        "summary"sv,  "sup"sv,     "table"sv,   "tbody"sv,   "td"sv,
    "tfoot"sv,      "th"sv,       "thead"sv,   "time"sv,    "tr"sv,      "tt"sv,
    "u"sv,          "ul"sv,       "var"sv,     "wbr"sv};

// Attributes that neither run nor load anything; the address-carrying ones
// (href, src, background) and style are judged on their own.
constexpr std::array plain_attributes = {
    "abbr"sv,        "align"sv,       "alt"sv,     "axis"sv,    "bgcolor"sv, "border"sv,
    "cellpadding"sv, "cellspacing"sv, "char"sv,    "charoff"sv, "class"sv,   "clear"sv,
    "color"sv,       "cols"sv,        "colspan"sv, "compact"sv, "coords"sv,  "datetime"sv,
    "dir"sv,         "face"sv,        "frame"sv,   "headers"sv, "height"sv,  "hspace"sv,
    "id"sv,          "lang"sv,        "name"sv,    "noshade"sv, "nowrap"sv,  "open"sv,
    "reversed"sv,    "rows"sv,        "rowspan"sv, "rules"sv,   "scope"sv,   "shape"sv,
    "size"sv,        "span"sv,        "start"sv,   "summary"sv, "title"sv,   "type"sv,
    "valign"sv,      "value"sv,       "vspace"sv,  "width"sv};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string_view name_of(const xmlNode* node) {
    return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : ""sv;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// An address as a browser reads its scheme: blanks and control characters
// around it dropped, tabs and line breaks inside it ignored, lower case.
std::string normalized_address(std::string_view value) {
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) continue;
        out.push_back(c);
    }
    return lower_ascii(out);
}

bool is_link_address(std::string_view value) {
    const auto a = normalized_address(value);
    return starts_with(a, "http://") || starts_with(a, "https://") || starts_with(a, "mailto:") ||
           starts_with(a, "#");
}

bool is_remote_address(std::string_view value) {
    const auto a = normalized_address(value);
    return starts_with(a, "http://") || starts_with(a, "https://");
}

bool is_local_image_address(std::string_view value) {
    const auto a = normalized_address(value);
    if (starts_with(a, "cid:")) return true;
    constexpr std::array images = {"data:image/png"sv, "data:image/gif"sv,  "data:image/jpeg"sv,
                                   "data:image/jpg"sv, "data:image/webp"sv, "data:image/bmp"sv};
    return std::any_of(images.begin(), images.end(), [&](std::string_view prefix) {
        return starts_with(a, prefix) && a.size() > prefix.size() &&
               (a[prefix.size()] == ';' || a[prefix.size()] == ',');
    });
}

// --- CSS ---

std::string strip_comments(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size();) {
        if (css.compare(i, 2, "/*") == 0) {
            const auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
            out.push_back(' ');
            continue;
        }
        out.push_back(css[i++]);
    }
    return out;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// The text as the CSS tokenizer sees its letters: escapes decoded (a code
// point beyond ASCII becomes '?', which spells nothing we look for), blanks
// and control characters dropped, lower case.
std::string css_letters(std::string_view css) {
    std::string out;
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (c == '\\' && i + 1 < css.size()) {
            if (is_hex(css[i + 1])) {
                unsigned long code = 0;
                std::size_t j = i + 1;
                for (int k = 0; k < 6 && j < css.size() && is_hex(css[j]); ++k, ++j)
                    code = code * 16 + hex_value(css[j]);
                if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
                i = j - 1;
                c = code < 0x80 ? static_cast<char>(code) : '?';
            } else {
                c = css[++i];
            }
        }
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Functions and words that load, run or bind something; "url(" is judged on
// its own.
constexpr std::array forbidden_css = {
    "expression("sv, "javascript:"sv, "vbscript:"sv, "@import"sv, "image-set("sv,
    "image("sv,      "cross-fade("sv, "element("sv,  "src("sv,    "binding"sv,
    "behavior"sv,    "behaviour"sv,   "<"sv};

bool has_forbidden(std::string_view letters) {
    return std::any_of(forbidden_css.begin(), forbidden_css.end(), [&](std::string_view word) {
        return letters.find(word) != std::string_view::npos;
    });
}

// Every url() of the letters points at http or https.
bool urls_are_remote(std::string_view letters) {
    for (auto at = letters.find("url("); at != std::string_view::npos;
         at = letters.find("url(", at + 4)) {
        auto argument = letters.substr(at + 4);
        if (!argument.empty() && (argument[0] == '"' || argument[0] == '\''))
            argument.remove_prefix(1);
        if (!starts_with(argument, "http://") && !starts_with(argument, "https://")) return false;
    }
    return true;
}

bool loads_nothing(std::string_view text, const sanitize_options& options) {
    const auto letters = css_letters(text);
    if (has_forbidden(letters)) return false;
    if (letters.find("url(") == std::string::npos) return true;
    // Remote backgrounds only as plainly written as the check reads them.
    return options.allow_remote_images && text.find('\\') == std::string_view::npos &&
           urls_are_remote(letters);
}

// Where the construct starting at `from` ends: the position of the first of
// `stops` outside strings, parentheses and nested blocks (npos when none).
std::size_t find_outside(std::string_view css, std::size_t from, std::string_view stops) {
    int parens = 0;
    int braces = 0;
    char quote = 0;
    for (std::size_t i = from; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (parens == 0 && braces == 0 && stops.find(c) != std::string_view::npos) return i;
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(')
            ++parens;
        else if (c == ')' && parens > 0)
            --parens;
        else if (c == '{')
            ++braces;
        else if (c == '}' && braces > 0)
            --braces;
    }
    return std::string_view::npos;
}

bool is_css_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_css_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_css_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A fixed or sticky box escapes the mail's own box: it stays on screen over
// the page while the page scrolls. In a page the user edits, any box placed
// out of the flow can cover the user's text.
bool leaves_the_flow(std::string_view property, std::string_view value,
                     const sanitize_options& options) {
    if (css_letters(property) != "position") return false;
    auto letters = css_letters(value);
    if (options.in_flow_positions) {
        if (letters.ends_with("!important")) letters.resize(letters.size() - 10);
        return letters != "static" && letters != "relative";
    }
    return letters.find("fixed") != std::string::npos ||
           letters.find("sticky") != std::string::npos;
}

std::string declarations(std::string_view css, const sanitize_options& options) {
    std::string out;
    std::size_t at = 0;
    while (at <= css.size()) {
        auto end = find_outside(css, at, ";");
        if (end == std::string_view::npos) end = css.size();
        const auto declaration = trim(css.substr(at, end - at));
        at = end + 1;
        const auto colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        const auto property = trim(declaration.substr(0, colon));
        const bool plain_name =
            !property.empty() && std::all_of(property.begin(), property.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            });
        if (!plain_name || !loads_nothing(declaration, options)) continue;
        if (!out.empty()) out += "; ";
        out += leaves_the_flow(property, declaration.substr(colon + 1), options)
                   ? std::string_view("position: static")
                   : declaration;
    }
    return out;
}

// --- selectors ---

// Just past the string that starts at `at` with its quote mark.
std::size_t string_end(std::string_view css, std::size_t at) {
    for (std::size_t i = at + 1; i < css.size(); ++i) {
        if (css[i] == '\\')
            ++i;
        else if (css[i] == css[at])
            return i + 1;
    }
    return css.size();
}

// Just past the bracket or parenthesis that closes the one at `at`.
std::size_t group_end(std::string_view css, std::size_t at) {
    const char open = css[at];
    const char close = open == '[' ? ']' : ')';
    int depth = 0;
    for (std::size_t i = at; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '\\') {
            ++i;
        } else if (c == '"' || c == '\'') {
            i = string_end(css, i) - 1;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return i + 1;
        }
    }
    return css.size();
}

bool starts_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// The inside of an attribute selector, its value prefixed where it names an
// id, a class or a name of the mail.
std::string attribute_selector(std::string_view inner, std::string_view prefix) {
    std::size_t i = 0;
    while (i < inner.size() && is_css_blank(inner[i])) ++i;
    const auto start = i;
    while (i < inner.size() && starts_name(inner[i]) && inner[i] != '\\') ++i;
    const auto name = lower_ascii(inner.substr(start, i - start));
    while (i < inner.size() && is_css_blank(inner[i])) ++i;
    std::string_view op;
    if (i < inner.size() && inner[i] == '=')
        op = inner.substr(i, 1);
    else if (i + 1 < inner.size() && inner[i + 1] == '=' &&
             std::string_view("~|^$*").find(inner[i]) != std::string_view::npos)
        op = inner.substr(i, 2);
    // A value matched at its end or anywhere inside matches the prefixed
    // value just as well.
    if (op.empty() || op == "$=" || op == "*=" ||
        (name != "id" && name != "class" && name != "name"))
        return std::string(inner);
    i += op.size();
    while (i < inner.size() && is_css_blank(inner[i])) ++i;
    if (i < inner.size() && (inner[i] == '"' || inner[i] == '\'')) ++i;
    return std::string(inner.substr(0, i)) + std::string(prefix) + std::string(inner.substr(i));
}

// Where a complex selector's first compound ends, and the combinator after it.
struct selector_head {
    std::string_view compound;
    char combinator = ' ';
    std::string_view rest;
};

selector_head split_head(std::string_view selector) {
    std::size_t i = 0;
    while (i < selector.size()) {
        const char c = selector[i];
        if (is_css_blank(c) || c == '>' || c == '+' || c == '~') break;
        if (c == '\\')
            i += 2;
        else if (c == '"' || c == '\'')
            i = string_end(selector, i);
        else if (c == '[' || c == '(')
            i = group_end(selector, i);
        else
            ++i;
    }
    i = std::min(i, selector.size());
    selector_head head{selector.substr(0, i)};
    while (i < selector.size() && is_css_blank(selector[i])) ++i;
    if (i < selector.size() && std::string_view(">+~").find(selector[i]) != std::string_view::npos)
        head.combinator = selector[i++];
    while (i < selector.size() && is_css_blank(selector[i])) ++i;
    head.rest = selector.substr(i);
    return head;
}

// One complex selector inside the scope: what the mail said of its html and
// body elements it says of the scope itself. Empty when it can only match
// outside the scope.
std::string scoped_selector(std::string_view selector, std::string_view scope) {
    auto rest = trim(selector);
    char joint = ' ';
    while (!rest.empty()) {
        const auto head = split_head(rest);
        const auto name = lower_ascii(head.compound);
        if (name != "html" && name != "body" && name != ":root") break;
        joint = head.combinator;
        rest = head.rest;
    }
    if (rest.empty()) return std::string(scope);
    if (joint == '+' || joint == '~') return {};
    return std::string(scope) + (joint == '>' ? " > " : " ") + std::string(rest);
}

// A rule's selector list with the mail's names prefixed (when they are) and,
// with a scope, each selector kept inside it; empty when nothing is left.
std::string rule_selectors(std::string_view selectors, const sanitize_options& options) {
    const auto named = options.prefix_names ? mail_selector(selectors, options.name_prefix)
                                            : std::string(selectors);
    const std::string_view scope = options.style_scope;
    if (scope.empty()) return named;
    std::string out;
    const std::string_view list(named);
    std::size_t at = 0;
    while (at <= list.size()) {
        auto end = find_outside(list, at, ",");
        if (end == std::string_view::npos) end = list.size();
        const auto one = scoped_selector(list.substr(at, end - at), scope);
        at = end + 1;
        if (one.empty()) continue;
        if (!out.empty()) out += ", ";
        out += one;
    }
    return out;
}

std::string stylesheet(std::string_view css, const sanitize_options& options, int depth,
                       bool keyframes) {
    std::string out;
    std::size_t i = 0;
    while (i < css.size()) {
        const auto open = find_outside(css, i, "{;");
        if (open == std::string_view::npos) break;
        const auto head = trim(css.substr(i, open - i));
        if (css[open] == ';') {  // a statement at-rule (@import, @charset) or junk
            i = open + 1;
            continue;
        }
        const auto close = find_outside(css, open + 1, "}");
        if (close == std::string_view::npos) break;
        const auto inside = css.substr(open + 1, close - open - 1);
        i = close + 1;
        if (!loads_nothing(head, options)) continue;
        if (starts_with(head, "@")) {
            const auto name = css_letters(head.substr(0, head.find_first_of(" \t\r\n\f({")));
            const bool frames = name == "@keyframes" || name == "@-webkit-keyframes";
            const bool nested = name == "@media" || name == "@supports" || frames;
            if (!nested || depth > 8) continue;
            out += std::string(head) + "{" + stylesheet(inside, options, depth + 1, frames) + "}";
        } else {
            // A keyframe's selector is a percentage, nothing of the page.
            const auto selectors = keyframes ? std::string(head) : rule_selectors(head, options);
            if (selectors.empty()) continue;
            out += selectors + "{" + declarations(inside, options) + "}";
        }
    }
    return out;
}

// --- the tree ---

void free_node(xmlNodePtr node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

void set_text(xmlNodePtr element, const std::string& text) {
    while (element->children) free_node(element->children);
    xmlNodePtr node = xmlNewDocText(element->doc, reinterpret_cast<const xmlChar*>(text.c_str()));
    if (node) xmlAddChild(element, node);
}

std::string text_of(xmlNodePtr element) {
    xmlChar* content = xmlNodeGetContent(element);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

void set_value(xmlNodePtr element, xmlAttrPtr attribute, const std::string& value) {
    xmlSetProp(element, attribute->name, reinterpret_cast<const xmlChar*>(value.c_str()));
}

// Each blank-separated name of the list with the mail's prefix.
std::string prefixed_names(std::string_view list, std::string_view prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && is_css_blank(list[at])) ++at;
        auto end = at;
        while (end < list.size() && !is_css_blank(list[end])) ++end;
        if (end > at) {
            if (!out.empty()) out += ' ';
            out += prefix;
            out += list.substr(at, end - at);
        }
        at = end;
    }
    return out;
}

// "#name" pointing at the mail's prefixed name; none for anything else.
std::optional<std::string> prefixed_fragment(std::string_view value, std::string_view prefix) {
    const auto hash = value.find('#');
    if (hash == std::string_view::npos || !trim(value.substr(0, hash)).empty()) return std::nullopt;
    const auto name = value.substr(hash + 1);
    if (name.empty()) return std::string("#");
    return "#" + std::string(prefix) + std::string(name);
}

void clean_attributes(xmlNodePtr element, const sanitize_options& options) {
    const auto element_name = name_of(element);
    std::optional<std::string> remote_image;
    xmlAttrPtr attribute = element->properties;
    while (attribute) {
        xmlAttrPtr next = attribute->next;
        const auto name = lower_ascii(name_of(reinterpret_cast<xmlNodePtr>(attribute)));
        xmlChar* raw = xmlNodeListGetString(element->doc, attribute->children, 1);
        const std::string value = raw ? reinterpret_cast<const char*>(raw) : "";
        xmlFree(raw);
        const bool image_address =
            (name == "src" && element_name == "img") ||
            (name == "background" &&
             (element_name == "body" || element_name == "table" || element_name == "td" ||
              element_name == "th" || element_name == "tr"));
        bool keep = attribute->ns == nullptr && listed(plain_attributes, name);
        const bool prefix = options.prefix_names;
        if (name == "href") {
            keep = (element_name == "a" || element_name == "area") && is_link_address(value);
            // An in-page link reaches only the mail's own names.
            if (keep && prefix)
                if (auto fragment = prefixed_fragment(value, options.name_prefix))
                    set_value(element, attribute, *fragment);
        } else if (name == "usemap") {
            const auto fragment = prefix && element_name == "img"
                                      ? prefixed_fragment(value, options.name_prefix)
                                      : std::nullopt;
            keep = fragment && *fragment != "#";
            if (keep) set_value(element, attribute, *fragment);
        } else if (keep && prefix && (name == "id" || name == "name")) {
            keep = !value.empty();
            if (keep) set_value(element, attribute, options.name_prefix + value);
        } else if (keep && prefix && (name == "class" || name == "headers")) {
            const auto names = prefixed_names(value, options.name_prefix);
            keep = !names.empty();
            if (keep) set_value(element, attribute, names);
        } else if (image_address) {
            keep = is_local_image_address(value) ||
                   (options.allow_remote_images && is_remote_address(value));
            if (!keep && is_remote_address(value)) remote_image = value;
        } else if (name == "style") {
            const auto cleaned = declarations(strip_comments(value), options);
            keep = !cleaned.empty();
            if (keep) {
                xmlSetProp(element, attribute->name,
                           reinterpret_cast<const xmlChar*>(cleaned.c_str()));
                next = attribute->next;
            }
        }
        if (!keep) xmlRemoveProp(attribute);
        attribute = next;
    }
    // Inert: nothing loads it, but the address is not lost.
    if (remote_image)
        xmlSetProp(element, reinterpret_cast<const xmlChar*>("data-kova-remote-src"),
                   reinterpret_cast<const xmlChar*>(remote_image->c_str()));
}

}  // namespace

std::string mail_selector(std::string_view selector, std::string_view prefix) {
    std::string out;
    out.reserve(selector.size() + 16);
    for (std::size_t i = 0; i < selector.size();) {
        const char c = selector[i];
        if (c == '\\') {
            out.append(selector.substr(i, 2));
            i += 2;
        } else if (c == '"' || c == '\'') {
            const auto end = string_end(selector, i);
            out.append(selector.substr(i, end - i));
            i = end;
        } else if (c == '[') {
            const auto end = group_end(selector, i);
            const auto inner = selector.substr(i + 1, end - i - 1);
            const bool closed = !inner.empty() && selector[end - 1] == ']';
            out += '[';
            out += attribute_selector(closed ? inner.substr(0, inner.size() - 1) : inner, prefix);
            if (closed) out += ']';
            i = end;
        } else if ((c == '.' || c == '#') && i + 1 < selector.size() &&
                   starts_name(selector[i + 1])) {
            out += c;
            out += prefix;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string sanitize_css_declarations(std::string_view css, const sanitize_options& options) {
    return declarations(strip_comments(css), options);
}

std::string sanitize_stylesheet(std::string_view css, const sanitize_options& options) {
    auto out = stylesheet(strip_comments(css), options, 0, false);
    // A parse of ours that differs from the browser's can only cut rules
    // apart, never join them, so a clean whole is the last word.
    return loads_nothing(out, options) ? out : std::string();
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

void sanitize(document& doc, const sanitize_options& options) {
    auto* xml = static_cast<xmlDocPtr>(doc.native());
    // The document type, comments and anything else outside the root go.
    for (xmlNodePtr node = xml->children; node;) {
        xmlNodePtr next = node->next;
        if (node->type != XML_ELEMENT_NODE) free_node(node);
        node = next;
    }
    std::vector<xmlNodePtr> pending;
    if (auto root = xmlDocGetRootElement(xml)) pending.push_back(root);
    // A work list instead of recursion: hostile mail nests deeper than a
    // stack allows.
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        if (node->type == XML_TEXT_NODE) continue;
        if (node->type != XML_ELEMENT_NODE) {
            free_node(node);
            continue;
        }
        const auto name = lower_ascii(name_of(node));
        if (node->ns || listed(dropped_elements, name)) {
            free_node(node);
            continue;
        }
        if (!listed(kept_elements, name)) {
            // Unwrapped: the children take its place and are judged in turn.
            // Text children may merge with their neighbours, so only the
            // others are remembered.
            while (xmlNodePtr child = node->children) {
                xmlUnlinkNode(child);
                const bool text = child->type == XML_TEXT_NODE;
                xmlNodePtr placed = xmlAddPrevSibling(node, child);
                if (!text && placed) pending.push_back(placed);
            }
            free_node(node);
            continue;
        }
        clean_attributes(node, options);
        if (name == "style") {
            set_text(node, sanitize_stylesheet(text_of(node), options));
            continue;
        }
        for (xmlNodePtr child = node->children; child; child = child->next)
            pending.push_back(child);
    }
}

}  // namespace platform::html
