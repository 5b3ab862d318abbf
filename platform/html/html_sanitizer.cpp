#include "platform/html/html_sanitizer.h"

#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "platform/html/css_syntax.h"
#include "platform/html/html_source.h"

namespace platform::html {
namespace {

using namespace std::string_view_literals;

// Gone with everything inside: they run, embed, submit, redirect, load or
// swallow the rest of the page.
constexpr std::array dropped_elements = {
    "applet"sv, "audio"sv, "base"sv,    "basefont"sv, "bgsound"sv, "canvas"sv,   "datalist"sv,
    "dialog"sv, "embed"sv, "frame"sv,   "frameset"sv, "iframe"sv,  "input"sv,    "keygen"sv,
    "link"sv,   "meta"sv,  "noembed"sv, "noframes"sv, "object"sv,  "optgroup"sv, "option"sv,
    "output"sv, "param"sv, "portal"sv,  "script"sv,   "select"sv,  "source"sv,   "template"sv,
    "title"sv,  "track"sv, "video"sv,   "xml"sv};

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

// --- style sheets and declarations, read as tokens ---

using css::token;
using css::token_type;

// Functions a value or a condition may call: they compute, draw, transform
// or test, and load nothing. url() is judged on its own; anything else (a
// script expression, an image from elsewhere, a worklet) is not understood.
constexpr std::array value_functions = {
    "abs"sv,
    "acos"sv,
    "asin"sv,
    "atan"sv,
    "atan2"sv,
    "blur"sv,
    "brightness"sv,
    "calc"sv,
    "circle"sv,
    "clamp"sv,
    "color"sv,
    "color-mix"sv,
    "conic-gradient"sv,
    "contrast"sv,
    "cos"sv,
    "counter"sv,
    "counters"sv,
    "cubic-bezier"sv,
    "drop-shadow"sv,
    "ellipse"sv,
    "env"sv,
    "exp"sv,
    "fit-content"sv,
    "format"sv,
    "grayscale"sv,
    "hsl"sv,
    "hsla"sv,
    "hue-rotate"sv,
    "hwb"sv,
    "hypot"sv,
    "inset"sv,
    "invert"sv,
    "lab"sv,
    "lch"sv,
    "linear-gradient"sv,
    "log"sv,
    "matrix"sv,
    "matrix3d"sv,
    "max"sv,
    "min"sv,
    "minmax"sv,
    "mod"sv,
    "oklab"sv,
    "oklch"sv,
    "opacity"sv,
    "perspective"sv,
    "polygon"sv,
    "pow"sv,
    "radial-gradient"sv,
    "rect"sv,
    "rem"sv,
    "repeat"sv,
    "repeating-conic-gradient"sv,
    "repeating-linear-gradient"sv,
    "repeating-radial-gradient"sv,
    "rgb"sv,
    "rgba"sv,
    "rotate"sv,
    "rotate3d"sv,
    "rotatex"sv,
    "rotatey"sv,
    "rotatez"sv,
    "round"sv,
    "saturate"sv,
    "scale"sv,
    "scale3d"sv,
    "scalex"sv,
    "scaley"sv,
    "scalez"sv,
    "selector"sv,
    "sepia"sv,
    "sign"sv,
    "sin"sv,
    "skew"sv,
    "skewx"sv,
    "skewy"sv,
    "sqrt"sv,
    "steps"sv,
    "tan"sv,
    "translate"sv,
    "translate3d"sv,
    "translatex"sv,
    "translatey"sv,
    "translatez"sv,
    "var"sv,
    "-webkit-gradient"sv,
    "-webkit-linear-gradient"sv,
    "-webkit-radial-gradient"sv,
    "-webkit-repeating-linear-gradient"sv,
    "-webkit-repeating-radial-gradient"sv,
};

// Properties that run something, or that name a thing other mails or the
// page could name too (anchors, transitions, timelines).
constexpr std::array refused_properties = {
    "anchor-name"sv,
    "anchor-scope"sv,
    "animation-timeline"sv,
    "behavior"sv,
    "behaviour"sv,
    "-moz-binding"sv,
    "-ms-behavior"sv,
    "position-anchor"sv,
    "scroll-timeline"sv,
    "scroll-timeline-name"sv,
    "timeline-scope"sv,
    "view-timeline"sv,
    "view-timeline-name"sv,
    "view-transition-class"sv,
    "view-transition-name"sv,
};

// The functional pseudo-classes of selectors: they match, and load nothing.
constexpr std::array selector_functions = {"-webkit-any"sv,
                                           "dir"sv,
                                           "has"sv,
                                           "is"sv,
                                           "lang"sv,
                                           "not"sv,
                                           "nth-child"sv,
                                           "nth-last-child"sv,
                                           "nth-of-type"sv,
                                           "where"sv,
                                           "nth-last-of-type"sv};

// Pseudo-classes and elements that reach out of a shadow tree or into one.
constexpr std::array refused_pseudos = {"host"sv, "host-context"sv, "slotted"sv, "part"sv};

// The words of an animation shorthand that are not a keyframes name.
constexpr std::array animation_keywords = {"alternate"sv,    "alternate-reverse"sv,
                                           "auto"sv,         "backwards"sv,
                                           "both"sv,         "ease"sv,
                                           "ease-in"sv,      "ease-in-out"sv,
                                           "ease-out"sv,     "forwards"sv,
                                           "important"sv,    "infinite"sv,
                                           "inherit"sv,      "initial"sv,
                                           "linear"sv,       "none"sv,
                                           "normal"sv,       "paused"sv,
                                           "reverse"sv,      "revert"sv,
                                           "revert-layer"sv, "running"sv,
                                           "step-end"sv,     "step-start"sv,
                                           "unset"sv};

bool is_css_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_css_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_css_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Properties that draw a box elsewhere than the flow puts it: offsets,
// transforms, motion paths, stacking and reflections (without a vendor
// prefix).
constexpr std::array out_of_place_properties = {"top"sv,
                                                "right"sv,
                                                "bottom"sv,
                                                "left"sv,
                                                "inset"sv,
                                                "inset-block"sv,
                                                "inset-block-start"sv,
                                                "inset-block-end"sv,
                                                "inset-inline"sv,
                                                "inset-inline-start"sv,
                                                "inset-inline-end"sv,
                                                "z-index"sv,
                                                "translate"sv,
                                                "rotate"sv,
                                                "scale"sv,
                                                "transform"sv,
                                                "offset"sv,
                                                "offset-path"sv,
                                                "offset-distance"sv,
                                                "offset-position"sv,
                                                "offset-anchor"sv,
                                                "offset-rotate"sv,
                                                "box-reflect"sv};

std::string_view unprefixed(std::string_view property) {
    for (auto vendor : {"-webkit-"sv, "-moz-"sv, "-ms-"sv, "-o-"sv})
        if (starts_with(property, vendor)) return property.substr(vendor.size());
    return property;
}

// --- viewport lengths ---

// Units of a length along the viewport's height (the page's block axis).
constexpr std::array viewport_height_units = {"vh"sv,  "svh"sv, "lvh"sv, "dvh"sv, "vb"sv,
                                              "svb"sv, "lvb"sv, "dvb"sv, "cqh"sv, "cqb"sv};

// Units of the smaller or the larger of the viewport's width and height,
// with the unit of the width they weigh the height against.
struct viewport_extreme_unit {
    std::string_view unit;
    std::string_view width;
    bool larger;
};
constexpr std::array<viewport_extreme_unit, 10> viewport_extreme_units = {{
    {"vmin"sv, "vw"sv, false},
    {"svmin"sv, "svw"sv, false},
    {"lvmin"sv, "lvw"sv, false},
    {"dvmin"sv, "dvw"sv, false},
    {"cqmin"sv, "cqi"sv, false},
    {"vmax"sv, "vw"sv, true},
    {"svmax"sv, "svw"sv, true},
    {"lvmax"sv, "lvw"sv, true},
    {"dvmax"sv, "dvw"sv, true},
    {"cqmax"sv, "cqi"sv, true},
}};

std::optional<double> written_number(std::string_view written) {
    if (!written.empty() && written.front() == '+') written.remove_prefix(1);
    double value = 0;
    const auto [end, error] =
        std::from_chars(written.data(), written.data() + written.size(), value);
    if (error != std::errc() || end != written.data() + written.size()) return std::nullopt;
    return value;
}

std::string number_text(double value) {
    char text[32];
    const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
    return std::string(text, end);
}

css::token length_token(double value, std::string_view unit) {
    return {.type = token_type::dimension, .value = number_text(value), .unit = std::string(unit)};
}

// The tokens with each length relative to the viewport's height given in
// pixels of `height` instead. A frame sized to its mail's height is the
// mail's viewport: a block as tall as the view would grow with the frame that
// grows to hold it, and text after it would never be shown. The width stays
// the frame's own (it does not follow the mail's height), so vmin and vmax
// become the smaller or larger of their width and the fixed height.
std::vector<css::token> with_viewport_height(std::vector<css::token> tokens, double height) {
    std::vector<css::token> out;
    out.reserve(tokens.size());
    for (auto& t : tokens) {
        const auto unit = t.type == token_type::dimension ? lower_ascii(t.unit) : std::string();
        const auto number = unit.empty() ? std::nullopt : written_number(t.value);
        const auto pixels = number ? *number * height / 100 : 0.0;
        if (!number || !std::isfinite(pixels)) {
            out.push_back(std::move(t));
            continue;
        }
        if (listed(viewport_height_units, unit)) {
            out.push_back(length_token(pixels, "px"));
            continue;
        }
        const auto extreme =
            std::find_if(viewport_extreme_units.begin(), viewport_extreme_units.end(),
                         [&](const viewport_extreme_unit& u) { return u.unit == unit; });
        if (extreme == viewport_extreme_units.end()) {
            out.push_back(std::move(t));
            continue;
        }
        // A negative share of the smaller is the larger of the two shares.
        const bool larger = extreme->larger != (*number < 0);
        out.push_back({.type = token_type::function, .value = larger ? "max" : "min"});
        out.push_back(length_token(*number, extreme->width));
        out.push_back({.type = token_type::comma});
        out.push_back({.type = token_type::whitespace});
        out.push_back(length_token(pixels, "px"));
        out.push_back({.type = token_type::close_paren});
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
// id, a class (with `classes`) or a name of the mail.
std::string attribute_selector(std::string_view inner, std::string_view prefix, bool classes) {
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
        (name != "id" && !(classes && name == "class") && name != "name"))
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

// A mail's style read as the engine reads it and written back with only what
// is understood and harmless: declarations whose values load nothing, style
// rules whose selectors stay on the mail (and inside its scope), @media and
// @supports around them, and keyframes under the mail's own names. Whatever
// else a block holds (a rule nested in a rule, an at-rule not known to be
// harmless, a bracket left open) goes, and so nothing of it can be read as a
// rule of the page.
class css_cleaner {
  public:
    css_cleaner(std::string_view css, const sanitize_options& options)
        : sheet_(options.viewport_height > 0
                     ? with_viewport_height(css::tokenize(css), options.viewport_height)
                     : css::tokenize(css)),
          options_(options) {}

    std::string declarations() { return declaration_list(0, sheet_.tokens.size()); }
    std::string stylesheet() { return rule_list(0, sheet_.tokens.size(), 0); }

  private:
    const token& at(std::size_t i) const { return sheet_.tokens[i]; }
    bool is(std::size_t i, token_type type) const { return at(i).type == type; }

    // [from, to) without the whitespace at its ends.
    std::pair<std::size_t, std::size_t> trimmed(std::size_t from, std::size_t to) const {
        while (from < to && is(from, token_type::whitespace)) ++from;
        while (to > from && is(to - 1, token_type::whitespace)) --to;
        return {from, to};
    }

    std::string text(std::size_t from, std::size_t to) const {
        const auto [a, b] = trimmed(from, to);
        return css::serialize(sheet_, a, b);
    }

    // The first component value from `from` on that is one of the two types
    // (`to` when there is none).
    std::size_t find(std::size_t from, std::size_t to, token_type one, token_type other) const {
        while (from < to && !is(from, one) && !is(from, other)) from = sheet_.next(from);
        return std::min(from, to);
    }

    bool remote_allowed(std::string_view address) const {
        return options_.allow_remote_images && is_remote_address(address);
    }

    // Every token of [from, to) is understood and loads nothing the
    // settings do not allow.
    bool plain(std::size_t from, std::size_t to,
               std::span<const std::string_view> functions = value_functions) const {
        for (std::size_t i = from; i < to; ++i) {
            const auto& t = at(i);
            switch (t.type) {
                case token_type::bad_string:
                case token_type::bad_url:
                case token_type::at_keyword:
                case token_type::cdo:
                case token_type::cdc:
                case token_type::semicolon:
                case token_type::open_curly:
                case token_type::close_curly:
                    return false;
                case token_type::close_paren:
                case token_type::close_square:
                    // One that closes nothing.
                    if (sheet_.close[i] == i) return false;
                    break;
                case token_type::delim:
                    if (t.value == "\\" || t.value == "&") return false;
                    break;
                case token_type::url:
                    if (!remote_allowed(t.value)) return false;
                    break;
                case token_type::function: {
                    const auto name = lower_ascii(t.value);
                    if (name != "url") {
                        if (std::find(functions.begin(), functions.end(), name) == functions.end())
                            return false;
                        break;
                    }
                    // url("…"): one string and nothing else.
                    const auto [a, b] = trimmed(i + 1, std::min(sheet_.close[i], to));
                    if (b != a + 1 || !is(a, token_type::string) || !remote_allowed(at(a).value))
                        return false;
                    i = a;
                    break;
                }
                default:
                    break;
            }
        }
        return true;
    }

    // A selector that stays on the mail: plain, without the nesting selector
    // and without the shadow-tree pseudo-classes.
    bool plain_selector(std::size_t from, std::size_t to) const {
        if (!plain(from, to, selector_functions)) return false;
        for (std::size_t i = from; i + 1 < to; ++i)
            if (is(i, token_type::colon) &&
                (is(i + 1, token_type::ident) || is(i + 1, token_type::function)) &&
                listed(refused_pseudos, lower_ascii(at(i + 1).value)))
                return false;
        return true;
    }

    // The selector list of a rule made to match the cleaned mail and, with
    // a scope, kept inside it; empty when nothing is left.
    std::string selectors(std::size_t from, std::size_t to) const {
        if (!plain_selector(from, to)) return {};
        std::string out;
        for (std::size_t start = from; start <= to;) {
            const auto end = find(start, to, token_type::comma, token_type::comma);
            auto one = text(start, end);
            start = end + 1;
            // A list with an empty selector is no selector list at all.
            if (one.empty()) return {};
            if (options_.prefix_names)
                one = mail_selector(one, options_.name_prefix, options_.prefix_classes);
            if (!options_.style_scope.empty()) one = scoped_selector(one, options_.style_scope);
            if (one.empty()) continue;
            if (!out.empty()) out += ", ";
            out += one;
        }
        return out;
    }

    std::string rule_list(std::size_t from, std::size_t to, int depth) {
        std::string out;
        std::size_t i = from;
        while (i < to) {
            if (is(i, token_type::whitespace) || is(i, token_type::cdo) || is(i, token_type::cdc)) {
                ++i;
                continue;
            }
            const bool at_rule = is(i, token_type::at_keyword);
            // A style rule's prelude runs to its block; an at-rule's may end
            // at a ";" instead (@import, @charset: nothing of theirs is kept).
            const auto open = at_rule ? find(i, to, token_type::open_curly, token_type::semicolon)
                                      : find(i, to, token_type::open_curly, token_type::open_curly);
            if (open == to) break;
            const auto inside = std::make_pair(open + 1, std::min(sheet_.close[open], to));
            const auto start = i;
            i = sheet_.next(open);
            if (is(open, token_type::semicolon)) continue;
            if (at_rule) {
                out += at_rule_text(start, open, inside.first, inside.second, depth);
            } else {
                const auto list = selectors(start, open);
                if (!list.empty())
                    out += list + "{" + declaration_list(inside.first, inside.second) + "}";
            }
        }
        return out;
    }

    std::string at_rule_text(std::size_t name_at, std::size_t prelude_end, std::size_t from,
                             std::size_t to, int depth) {
        const auto name = lower_ascii(at(name_at).value);
        const auto head = "@" + css::escape_ident(at(name_at).value);
        if (depth >= 8) return {};
        if (name == "media" || name == "supports") {
            if (!plain(name_at + 1, prelude_end)) return {};
            const auto condition = text(name_at + 1, prelude_end);
            return head + (condition.empty() ? "" : " " + condition) + "{" +
                   rule_list(from, to, depth + 1) + "}";
        }
        if (name != "keyframes" && name != "-webkit-keyframes") return {};
        // The name becomes the mail's own, as do the names its animations
        // use: no mail restarts or replaces the animation of another.
        const auto [a, b] = trimmed(name_at + 1, prelude_end);
        if (b != a + 1 || (!is(a, token_type::ident) && !is(a, token_type::string))) return {};
        return head + " " + css::escape_ident(options_.name_prefix + at(a).value) + "{" +
               keyframes(from, to) + "}";
    }

    std::string keyframes(std::size_t from, std::size_t to) {
        std::string out;
        std::size_t i = from;
        while (i < to) {
            const auto open = find(i, to, token_type::open_curly, token_type::open_curly);
            if (open == to) break;
            const auto start = i;
            i = sheet_.next(open);
            // Offsets only: percentages, "from" and "to".
            bool offsets = trimmed(start, open).first < open;
            for (auto k = start; k < open && offsets; ++k)
                offsets = is(k, token_type::percentage) || is(k, token_type::comma) ||
                          is(k, token_type::whitespace) ||
                          (is(k, token_type::ident) && (lower_ascii(at(k).value) == "from" ||
                                                        lower_ascii(at(k).value) == "to"));
            if (offsets)
                out += text(start, open) + "{" +
                       declaration_list(open + 1, std::min(sheet_.close[open], to)) + "}";
        }
        return out;
    }

    // The contents of a declaration block (or a style attribute): only its
    // declarations are kept. What the engine would read as a nested rule or
    // at-rule goes with its block.
    std::string declaration_list(std::size_t from, std::size_t to) {
        std::string out;
        bool vertical = false;
        std::size_t i = from;
        while (i < to) {
            if (is(i, token_type::whitespace) || is(i, token_type::semicolon)) {
                ++i;
                continue;
            }
            if (!is(i, token_type::at_keyword)) {
                const auto end = find(i, to, token_type::semicolon, token_type::semicolon);
                if (auto kept = declaration(i, end)) {
                    if (!kept->empty()) {
                        out += (out.empty() ? "" : "; ") + *kept;
                        vertical = vertical || sets_vertical_lines(i, end);
                    }
                    i = end;
                    continue;
                }
            }
            const auto stop = find(i, to, token_type::semicolon, token_type::open_curly);
            i = stop < to && is(stop, token_type::open_curly) ? sheet_.next(stop) : stop;
        }
        // Lines set vertically in a box whose height is not fixed are as long
        // as the viewport is tall, so they too would grow with a frame made
        // as tall as the mail: they are as long as their text, up to the
        // fixed viewport height. The box's own height, given after, still
        // holds.
        if (vertical && options_.viewport_height > 0)
            out = "height: max-content; max-height: " + number_text(options_.viewport_height) +
                  "px" + (out.empty() ? "" : "; ") + out;
        return out;
    }

    // The declaration [from, to) sets lines vertically.
    bool sets_vertical_lines(std::size_t from, std::size_t to) const {
        const auto name = lower_ascii(at(from).value);
        if (name != "writing-mode" && name != "-webkit-writing-mode") return false;
        for (auto i = from + 1; i < to; ++i)
            if (is(i, token_type::ident)) {
                const auto value = lower_ascii(at(i).value);
                return starts_with(value, "vertical") || starts_with(value, "sideways") ||
                       starts_with(value, "tb");
            }
        return false;
    }

    // The declaration [from, to) as it is kept (empty when it is dropped);
    // none when the engine would not read a declaration there.
    std::optional<std::string> declaration(std::size_t from, std::size_t to) {
        if (!is(from, token_type::ident)) return std::nullopt;
        const auto colon = trimmed(from + 1, to).first;
        if (colon == to || !is(colon, token_type::colon)) return std::nullopt;
        const auto [a, b] = trimmed(colon + 1, to);
        const auto& property = at(from).value;
        const auto name = lower_ascii(property);
        // A block in the value is a nested rule, unless it is the whole
        // value, or the property is a custom one (whose value may be
        // anything).
        const auto block = find(a, b, token_type::open_curly, token_type::open_curly);
        const bool custom = starts_with(name, "--");
        if (block < b && !custom && !(block == a && sheet_.next(block) == b)) return std::nullopt;
        const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        // Custom properties are the page's own vocabulary.
        if (custom || !plain_name || listed(refused_properties, name) || a == b || !plain(a, b))
            return std::string();
        if (name == "position") return position(property, a, b);
        if (options_.in_flow_positions && moves_out_of_place(name, a, b)) return std::string();
        if (name == "animation" || name == "animation-name" || name == "-webkit-animation" ||
            name == "-webkit-animation-name") {
            if (!rename_animations(a, b)) return std::string();
        }
        return css::escape_ident(property) + ": " + css::serialize(sheet_, a, b);
    }

    // A fixed or sticky box escapes the mail's own box: it stays on screen
    // over the page while the page scrolls. In a page the user edits, any box
    // placed out of the flow can cover the user's text. Anything but a
    // position known to stay in place is static.
    std::string position(const std::string& property, std::size_t from, std::size_t to) const {
        auto [a, b] = std::make_pair(from, to);
        if (b - a >= 2 && is(b - 1, token_type::ident) &&
            lower_ascii(at(b - 1).value) == "important") {
            b = trimmed(a, b - 1).second;
            if (b > a && is(b - 1, token_type::delim) && at(b - 1).value == "!")
                b = trimmed(a, b - 1).second;
        }
        const auto value = b == a + 1 && is(a, token_type::ident) ? lower_ascii(at(a).value) : "";
        const bool stays = value == "static" || value == "relative" ||
                           (value == "absolute" && !options_.in_flow_positions);
        return stays ? css::escape_ident(property) + ": " + css::serialize(sheet_, from, to)
                     : "position: static";
    }

    // In a page the user edits, a declaration that would draw the mail's box
    // away from where the flow puts it: over the user's text, and in the mail
    // that goes out with it. A margin may be negative when a number of it
    // is, or when it is computed (its sign known only when drawn).
    bool moves_out_of_place(const std::string& name, std::size_t from, std::size_t to) const {
        const auto property = unprefixed(name);
        if (listed(out_of_place_properties, property)) return true;
        if (!starts_with(property, "margin")) return false;
        for (auto i = from; i < to; ++i)
            if (is(i, token_type::function) ||
                ((is(i, token_type::number) || is(i, token_type::percentage) ||
                  is(i, token_type::dimension)) &&
                 starts_with(at(i).value, "-")))
                return true;
        return false;
    }

    // The keyframes names of an animation value given the mail's prefix;
    // false when they cannot be told (a variable may hold one).
    bool rename_animations(std::size_t from, std::size_t to) {
        for (auto i = from; i < to; ++i)
            if (is(i, token_type::function) &&
                (lower_ascii(at(i).value) == "var" || lower_ascii(at(i).value) == "env"))
                return false;
        for (auto i = from; i < to; i = sheet_.next(i)) {
            auto& t = sheet_.tokens[i];
            if (t.type == token_type::string ||
                (t.type == token_type::ident &&
                 !listed(animation_keywords, lower_ascii(t.value)))) {
                t.type = token_type::ident;
                t.value = options_.name_prefix + t.value;
            }
        }
        return true;
    }

    css::sheet sheet_;
    const sanitize_options& options_;
};

// --- the tree ---

void free_node(xmlNodePtr node);

std::string_view name_or_empty(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE ? name_of(node) : ""sv;
}

// The next node after `node` in document order inside `root`, skipping the
// subtree of `node` when `enter` is false.
xmlNodePtr following(xmlNodePtr node, xmlNodePtr root, bool enter) {
    if (enter && node->children) return node->children;
    for (; node != root; node = node->parent)
        if (node->next) return node->next;
    return nullptr;
}

bool leaves_svg(xmlNodePtr element) {
    const auto name = lower_ascii(name_of(element));
    if (name == "font")
        return xmlHasProp(element, reinterpret_cast<const xmlChar*>("color")) ||
               xmlHasProp(element, reinterpret_cast<const xmlChar*>("face")) ||
               xmlHasProp(element, reinterpret_cast<const xmlChar*>("size"));
    return leaves_foreign_content(name);
}

// A browser reads the first HTML start tag that leaves SVG content, and all
// that follows it inside the svg element, as HTML after the svg: that part
// moves out, beside the svg, and is cleaned like the rest; the SVG before it
// goes.
void move_html_out_of_svg(xmlNodePtr svg, std::vector<xmlNodePtr>& pending) {
    xmlNodePtr found = nullptr;
    for (xmlNodePtr n = svg->children; n && !found;) {
        const auto name = lower_ascii(name_or_empty(n));
        if (n->type == XML_ELEMENT_NODE && leaves_svg(n)) found = n;
        // The HTML inside these stays inside the drawing.
        const bool html_inside = name == "foreignobject" || name == "desc" || name == "title";
        if (!found) n = following(n, svg, !html_inside);
    }
    xmlNodePtr after = svg;
    for (xmlNodePtr start = found, parent = found ? found->parent : nullptr; parent;) {
        for (xmlNodePtr n = start; n;) {
            xmlNodePtr next = n->next;
            const bool element = n->type == XML_ELEMENT_NODE;
            xmlUnlinkNode(n);
            after = xmlAddNextSibling(after, n);
            if (element && after == n) pending.push_back(n);
            n = next;
        }
        if (parent == svg) break;
        start = parent->next;
        parent = parent->parent;
    }
}

// Parts of a drawing that are never drawn where they stand.
constexpr std::array undrawn_svg = {
    "clippath"sv,       "defs"sv,   "desc"sv,  "filter"sv,   "foreignobject"sv,
    "lineargradient"sv, "marker"sv, "mask"sv,  "metadata"sv, "pattern"sv,
    "radialgradient"sv, "script"sv, "style"sv, "symbol"sv,   "title"sv};

std::string attribute_text(xmlNodePtr element, const char* name) {
    xmlChar* raw = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
    std::string value = raw ? lower_ascii(trim(reinterpret_cast<const char*>(raw))) : "";
    xmlFree(raw);
    return value;
}

// Hidden by its own presentation attributes (its style is kept and read by
// the engine where the text is shown).
bool hidden_in_drawing(xmlNodePtr element) {
    const auto opacity = attribute_text(element, "opacity");
    return attribute_text(element, "display") == "none" ||
           attribute_text(element, "visibility") == "hidden" ||
           attribute_text(element, "visibility") == "collapse" ||
           (!opacity.empty() && std::strtod(opacity.c_str(), nullptr) <= 0);
}

// A text element of a drawing as HTML: its text and the spans of it, nothing
// else of the drawing.
void text_as_spans(xmlNodePtr text) {
    for (xmlNodePtr n = text; n;) {
        if (n->type != XML_ELEMENT_NODE) {
            n = following(n, text, true);
            continue;
        }
        const auto name = lower_ascii(name_of(n));
        const bool spans = name == "text" || name == "tspan" || name == "textpath" || name == "a";
        if (n != text && (!spans || hidden_in_drawing(n))) {
            xmlNodePtr next = following(n, text, false);
            free_node(n);
            n = next;
            continue;
        }
        xmlNodeSetName(n, reinterpret_cast<const xmlChar*>("span"));
        n = following(n, text, true);
    }
}

// The words a drawing writes, as HTML in its place: each text element it
// draws becomes a span, on a line of its own, inside a span that keeps the
// drawing's own attributes to be cleaned. Nothing else of the drawing stays,
// so nothing of it can run or load. None when it writes nothing.
xmlNodePtr drawn_text_of_svg(xmlNodePtr svg) {
    std::vector<xmlNodePtr> texts;
    for (xmlNodePtr n = svg->children; n;) {
        const auto name = lower_ascii(name_or_empty(n));
        const bool element = n->type == XML_ELEMENT_NODE;
        if (element && name == "text" && !hidden_in_drawing(n)) texts.push_back(n);
        const bool enter =
            element && name != "text" && !listed(undrawn_svg, name) && !hidden_in_drawing(n);
        n = following(n, svg, enter);
    }
    if (texts.empty() || hidden_in_drawing(svg)) return nullptr;
    xmlNodePtr words =
        xmlNewDocNode(svg->doc, nullptr, reinterpret_cast<const xmlChar*>("span"), nullptr);
    if (!words) return nullptr;
    // What places or sizes the drawing means nothing to its words.
    for (xmlAttrPtr a = svg->properties; a; a = a->next) {
        const auto name = lower_ascii(name_of(reinterpret_cast<xmlNodePtr>(a)));
        if (name == "class" || name == "id" || name == "style" || name == "dir" || name == "lang")
            xmlAddChild(words, reinterpret_cast<xmlNodePtr>(xmlCopyProp(words, a)));
    }
    for (xmlNodePtr text : texts) {
        if (words->children)
            xmlAddChild(words, xmlNewDocNode(svg->doc, nullptr,
                                             reinterpret_cast<const xmlChar*>("br"), nullptr));
        xmlUnlinkNode(text);
        text_as_spans(text);
        xmlAddChild(words, text);
    }
    return words;
}

// MathML shows its text; its annotations are never shown. Nested math
// elements become plain ones, so that no subtree is walked twice.
void hide_math_annotations(xmlNodePtr math) {
    for (xmlNodePtr n = math->children; n;) {
        const auto name = lower_ascii(name_or_empty(n));
        if (name == "annotation" || name == "annotation-xml") {
            xmlNodePtr next = following(n, math, false);
            free_node(n);
            n = next;
            continue;
        }
        if (name == "math") xmlNodeSetName(n, reinterpret_cast<const xmlChar*>("mrow"));
        n = following(n, math, true);
    }
}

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
        } else if (keep && prefix &&
                   ((name == "class" && options.prefix_classes) || name == "headers")) {
            const auto names = prefixed_names(value, options.name_prefix);
            keep = !names.empty();
            if (keep) set_value(element, attribute, names);
        } else if (image_address) {
            keep = is_local_image_address(value) ||
                   (options.allow_remote_images && is_remote_address(value));
            if (!keep && is_remote_address(value)) remote_image = value;
        } else if (name == "style") {
            const auto cleaned = css_cleaner(value, options).declarations();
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

std::string mail_selector(std::string_view selector, std::string_view prefix, bool classes) {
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
            out += attribute_selector(closed ? inner.substr(0, inner.size() - 1) : inner, prefix,
                                      classes);
            if (closed) out += ']';
            i = end;
        } else if ((c == '#' || (c == '.' && classes)) && i + 1 < selector.size() &&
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
    return css_cleaner(css, options).declarations();
}

std::string sanitize_stylesheet(std::string_view css, const sanitize_options& options) {
    return css_cleaner(css, options).stylesheet();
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
        auto name = lower_ascii(name_of(node));
        if (node->ns || listed(dropped_elements, name)) {
            free_node(node);
            continue;
        }
        if (name == "svg") {
            move_html_out_of_svg(node, pending);
            if (xmlNodePtr words = drawn_text_of_svg(node))
                if (xmlNodePtr placed = xmlAddPrevSibling(node, words)) pending.push_back(placed);
            free_node(node);
            continue;
        }
        if (name == "math") hide_math_annotations(node);
        // Its content is text (the parser reads it so), shown as written, as
        // the parser already shows what xmp and plaintext hold.
        if (name == "textarea") {
            const auto text = text_of(node);
            while (node->properties) xmlRemoveProp(node->properties);
            xmlNodeSetName(node, reinterpret_cast<const xmlChar*>("pre"));
            set_text(node, text);
            name = "pre";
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
