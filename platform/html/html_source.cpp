#include "platform/html/html_source.h"

#include <libxml/HTMLparser.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::html {
namespace {

using namespace std::string_view_literals;

bool is_tag_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view name) {
    for (auto item : list)
        if (item == name) return true;
    return false;
}

// Elements whose content a browser reads as text up to their end tag, and
// does not show: their text is no markup either.
constexpr std::array hidden_raw = {"iframe"sv, "noembed"sv, "noframes"sv,
                                   "script"sv, "style"sv,   "title"sv};

// Start tags that end SVG or MathML content and are read as HTML again.
constexpr std::array leaves_foreign = {
    "b"sv,       "big"sv,   "blockquote"sv, "body"sv,   "br"sv,     "center"sv, "code"sv, "dd"sv,
    "div"sv,     "dl"sv,    "dt"sv,         "em"sv,     "embed"sv,  "h1"sv,     "h2"sv,   "h3"sv,
    "h4"sv,      "h5"sv,    "h6"sv,         "head"sv,   "hr"sv,     "i"sv,      "img"sv,  "li"sv,
    "listing"sv, "menu"sv,  "meta"sv,       "nobr"sv,   "ol"sv,     "p"sv,      "pre"sv,  "ruby"sv,
    "s"sv,       "small"sv, "span"sv,       "strike"sv, "strong"sv, "sub"sv,    "sup"sv,  "table"sv,
    "tt"sv,      "u"sv,     "ul"sv,         "var"sv};

bool is_alnum(char c) {
    return is_letter(c) || (c >= '0' && c <= '9');
}

// The names a browser reads without a semicolon: those of Latin-1's upper
// half, the four of markup, and six of those in capitals. Their longest
// name has six letters.
constexpr std::size_t longest_bare_name = 6;

const std::unordered_map<std::string, unsigned>& bare_names() {
    static const auto names = [] {
        std::unordered_map<std::string, unsigned> out;
        for (unsigned code = 160; code <= 255; ++code)
            if (const auto* entity = htmlEntityValueLookup(code))
                out.emplace(reinterpret_cast<const char*>(entity->name), code);
        for (auto [name, code] : {std::pair{"amp", 38u},
                                  {"lt", 60u},
                                  {"gt", 62u},
                                  {"quot", 34u},
                                  {"AMP", 38u},
                                  {"LT", 60u},
                                  {"GT", 62u},
                                  {"QUOT", 34u},
                                  {"COPY", 169u},
                                  {"REG", 174u}})
            out.emplace(name, code);
        return out;
    }();
    return names;
}

class source_reader {
  public:
    explicit source_reader(std::string_view html) : html_(html) { out_.reserve(html.size()); }

    std::string run() {
        while (at_ < html_.size()) {
            const auto lt = html_.find('<', at_);
            if (lt == std::string_view::npos) break;
            copy_read_to(lt, false);
            markup();
        }
        copy_read_to(html_.size(), false);
        return std::move(out_);
    }

  private:
    void copy_to(std::size_t end) {
        out_.append(html_.substr(at_, end - at_));
        at_ = end;
    }

    // Copies text or a tag in which character references are read, each
    // reference the parser would not read as a browser does written so that
    // it does.
    void copy_read_to(std::size_t end, bool attribute) {
        while (at_ < end) {
            const auto amp = html_.substr(0, end).find('&', at_);
            if (amp == std::string_view::npos) return copy_to(end);
            copy_to(amp);
            reference(end, attribute);
        }
    }

    // At a "&" before `end`. A name the parser knows, with its semicolon, it
    // reads itself; otherwise the longest name a browser reads without one
    // is read, unless in an attribute a letter, a digit or "=" follows it.
    void reference(std::size_t end, bool attribute) {
        auto stop = at_ + 1;
        while (stop < end && is_alnum(html_[stop])) ++stop;
        const auto name = html_.substr(at_ + 1, stop - at_ - 1);
        const bool closed = stop < end && html_[stop] == ';';
        if (closed && htmlEntityLookup(reinterpret_cast<const xmlChar*>(std::string(name).c_str())))
            return copy_to(stop + 1);
        const auto& names = bare_names();
        for (auto length = std::min(name.size(), longest_bare_name); length > 0; --length) {
            const auto found = names.find(std::string(name.substr(0, length)));
            if (found == names.end()) continue;
            auto after = at_ + 1 + length;
            const bool with_semicolon = length == name.size() && closed;
            if (with_semicolon) {
                ++after;
            } else if (attribute && after < end &&
                       (is_alnum(html_[after]) || html_[after] == '=')) {
                break;
            }
            out_ += "&#" + std::to_string(found->second) + ";";
            at_ = after;
            return;
        }
        copy_to(at_ + 1);
    }

    // Copies through the first `stop` from `at_` on (to the end without one).
    void copy_through(std::string_view stop) {
        const auto end = html_.find(stop, at_);
        copy_to(end == std::string_view::npos ? html_.size() : end + stop.size());
    }

    // At a "<".
    void markup() {
        const char next = at_ + 1 < html_.size() ? html_[at_ + 1] : '\0';
        if (html_.compare(at_, 4, "<!--") == 0) {
            // "<!-->" and "<!--->" are whole comments.
            for (auto shortest : {"<!-->"sv, "<!--->"sv})
                if (html_.compare(at_, shortest.size(), shortest) == 0)
                    return copy_to(at_ + shortest.size());
            return copy_through("-->");
        }
        if (next == '!' || next == '?') return copy_through(">");
        if (next == '/') {
            if (at_ + 2 < html_.size() && is_letter(html_[at_ + 2])) {
                const auto name = tag(at_ + 2);
                if ((name == "svg" || name == "math") && foreign_ > 0) --foreign_;
                return;
            }
            return copy_through(">");
        }
        if (!is_letter(next)) return copy_to(at_ + 1);
        const auto name = tag(at_ + 1);
        if (foreign_ > 0) {
            if (leaves_foreign_content(name)) {
                foreign_ = 0;
            } else {
                if ((name == "svg" || name == "math") && !self_closed_) ++foreign_;
                return;
            }
        }
        if (name == "svg" || name == "math") {
            if (!self_closed_) foreign_ = 1;
        } else if (one_of(hidden_raw, name)) {
            copy_to(end_tag(name));
        } else if (name == "xmp" || name == "textarea") {
            // xmp shows its text as written; textarea reads character
            // references in it.
            const auto end = end_tag(name);
            escape_to(end, name == "xmp");
        } else if (name == "plaintext") {
            escape_to(html_.size(), true);
        }
    }

    // Copies the tag whose name starts at `from` and returns its name, lower
    // case; notes whether it closes itself.
    std::string tag(std::size_t from) {
        std::string name;
        auto i = from;
        while (i < html_.size() && !is_tag_space(html_[i]) && html_[i] != '/' && html_[i] != '>')
            name.push_back(lower_char(html_[i++]));
        // Attributes: a quoted value may hold ">".
        char quote = 0;
        self_closed_ = false;
        for (; i < html_.size(); ++i) {
            const char c = html_[i];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '>') {
                self_closed_ = i > from && html_[i - 1] == '/';
                ++i;
                break;
            }
            if ((c == '"' || c == '\'') && i > from &&
                (html_[i - 1] == '=' || is_tag_space(html_[i - 1])))
                quote = c;
        }
        copy_read_to(i, true);
        return name;
    }

    // Where the end tag of `name` starts (the end of the text without one).
    std::size_t end_tag(std::string_view name) const {
        for (auto i = html_.find("</", at_); i != std::string_view::npos;
             i = html_.find("</", i + 2)) {
            const auto after = i + 2 + name.size();
            if (after > html_.size()) break;
            bool same = true;
            for (std::size_t k = 0; k < name.size() && same; ++k)
                same = lower_char(html_[i + 2 + k]) == name[k];
            if (same && (after == html_.size() || is_tag_space(html_[after]) ||
                         html_[after] == '/' || html_[after] == '>'))
                return i;
        }
        return html_.size();
    }

    void escape_to(std::size_t end, bool ampersands) {
        while (at_ < end) {
            const char c = html_[at_];
            if (c == '&' && !ampersands) {
                reference(end, false);
                continue;
            }
            if (c == '<')
                out_ += "&lt;";
            else if (c == '>')
                out_ += "&gt;";
            else if (c == '&')
                out_ += "&amp;";
            else
                out_.push_back(c);
            ++at_;
        }
    }

    std::string_view html_;
    std::string out_;
    std::size_t at_ = 0;
    int foreign_ = 0;
    bool self_closed_ = false;
};

}  // namespace

bool leaves_foreign_content(std::string_view name) {
    return one_of(leaves_foreign, name);
}

std::string with_raw_text_escaped(std::string_view html) {
    return source_reader(html).run();
}

}  // namespace platform::html
