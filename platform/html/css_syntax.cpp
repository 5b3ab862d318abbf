/*
 * Turns CSS text into tokens, pairs up their brackets, and writes a range of them back as text.
 * tokenize() normalises the text and then makes one forward pass in which each step takes at least
 * one byte; sheet adds the index of the matching bracket, and serialize() walks a range of the
 * sheet. Escapes are decoded on the way in and made anew on the way out, so names, strings and
 * urls are held as plain text and must go through the escape functions before they are written.
 */
#include "platform/html/css_syntax.h"

#include <cstdio>
#include <utility>

#include "platform/text/legacy_encoding.h"

namespace platform::html::css {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Line breaks as the engine sees them (CR LF, CR and FF are LF) and NUL
// as the replacement character.
std::string preprocessed(std::string_view css) {
    // NUL grows from one byte to three, so the result can be longer than the input. Since no NUL
    // is left, the tokenizer can use '\0' to mean the end of the text.
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '\r') {
            if (i + 1 < css.size() && css[i + 1] == '\n') ++i;
            out.push_back('\n');
        } else if (c == '\f') {
            out.push_back('\n');
        } else if (c == '\0') {
            out += replacement;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Bytes from 0x80 up count as name characters, so a UTF-8 character of several bytes stays whole
// inside a name without being decoded.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_name(char c) {
    return is_name_start(c) || is_digit(c) || c == '-';
}

bool is_non_printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

// Holds the normalised text and one read position, at_, which the methods share. Those that return
// a token leave at_ just past what they took; tests such as starts_ident() look ahead without
// moving it.
class tokenizer {
  public:
    explicit tokenizer(std::string_view css) : text_(preprocessed(css)) {}

    std::vector<token> run() {
        std::vector<token> tokens;
        while (true) {
            if (skip_comment()) continue;
            if (at_ >= text_.size()) break;
            tokens.push_back(next_token());
        }
        return tokens;
    }

  private:
    char peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
    }
    bool more(std::size_t ahead = 0) const { return at_ + ahead < text_.size(); }

    bool skip_comment() {
        if (peek() != '/' || peek(1) != '*') return false;
        const auto end = text_.find("*/", at_ + 2);
        at_ = end == std::string::npos ? text_.size() : end + 2;
        return true;
    }

    // A backslash at the very end of the text counts as an escape, since peek() gives '\0' there
    // and not a line break; escaped() then yields U+FFFD.
    bool valid_escape(std::size_t ahead = 0) const {
        return peek(ahead) == '\\' && more(ahead) && peek(ahead + 1) != '\n';
    }

    // Tells whether a name begins `ahead` bytes further on. Two hyphens are enough, so --x is a
    // name, while -1 is not.
    bool starts_ident(std::size_t ahead = 0) const {
        if (!more(ahead)) return false;
        const char c = peek(ahead);
        if (c == '-')
            return (more(ahead + 1) &&
                    (is_name_start(peek(ahead + 1)) || peek(ahead + 1) == '-')) ||
                   valid_escape(ahead + 1);
        if (is_name_start(c)) return true;
        return valid_escape(ahead);
    }

    // Accepts 5, .5, -5 and +.5. A point without a digit must be refused, as numeric() would take
    // nothing and the loop in run() would not advance.
    bool starts_number() const {
        const char c = peek();
        if (c == '+' || c == '-')
            return (more(1) && is_digit(peek(1))) ||
                   (peek(1) == '.' && more(2) && is_digit(peek(2)));
        if (c == '.') return more(1) && is_digit(peek(1));
        return more() && is_digit(c);
    }

    // After the backslash.
    void escaped(std::string& out) {
        if (!more()) {
            out += replacement;
            return;
        }
        if (is_hex_digit(peek())) {
            unsigned long cp = 0;
            // At most six digits belong to the escape: \000041b is the letter A followed by a
            // plain b. Six digits reach 0xFFFFFF at most, so cp cannot overflow.
            for (int k = 0; k < 6 && more() && is_hex_digit(peek()); ++k) {
                const char h = text_[at_++];
                cp = cp * 16 +
                     static_cast<unsigned long>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (more() && is_space(peek())) ++at_;
            // NUL, surrogates and values past Unicode read as U+FFFD.
            platform::text::append_utf8(out, cp == 0 ? 0xFFFD : static_cast<char32_t>(cp));
            return;
        }
        // For a character of several bytes this takes the first one; the rest, all 0x80 or above,
        // are then picked up as ordinary content by the caller.
        out.push_back(text_[at_++]);
    }

    std::string name() {
        std::string out;
        while (more()) {
            if (is_name(peek())) {
                out.push_back(text_[at_++]);
            } else if (valid_escape()) {
                ++at_;
                escaped(out);
            } else {
                break;
            }
        }
        return out;
    }

    token next_token() {
        const char c = text_[at_];
        if (is_space(c)) {
            while (more() && is_space(peek())) ++at_;
            return {token_type::whitespace};
        }
        if (c == '"' || c == '\'') return string_token(c);
        if (c == '#') {
            // After # any name character will do, so #1a2 is a hash though 1a2 is no identifier.
            if ((more(1) && is_name(peek(1))) || valid_escape(1)) {
                ++at_;
                token t{token_type::hash};
                t.value = name();
                return t;
            }
            return delim();
        }
        if (c == '+' || c == '.') return starts_number() ? numeric() : delim();
        if (c == '-') {
            if (starts_number()) return numeric();
            // This has to come before starts_ident(), which would take the two hyphens of --> as
            // the start of a name.
            if (peek(1) == '-' && peek(2) == '>') {
                at_ += 3;
                return {token_type::cdc};
            }
            if (starts_ident()) return ident_like();
            return delim();
        }
        if (c == '<' && text_.compare(at_ + 1, 3, "!--") == 0) {
            at_ += 4;
            return {token_type::cdo};
        }
        if (c == '@') {
            if (starts_ident(1)) {
                ++at_;
                token t{token_type::at_keyword};
                t.value = name();
                return t;
            }
            return delim();
        }
        if (c == '\\') return valid_escape() ? ident_like() : delim();
        if (is_digit(c)) return numeric();
        if (is_name_start(c)) return ident_like();
        // Taken here for the single-character tokens; the default case steps back because delim()
        // takes the character itself.
        ++at_;
        switch (c) {
            case '(':
                return {token_type::open_paren};
            case ')':
                return {token_type::close_paren};
            case '[':
                return {token_type::open_square};
            case ']':
                return {token_type::close_square};
            case '{':
                return {token_type::open_curly};
            case '}':
                return {token_type::close_curly};
            case ',':
                return {token_type::comma};
            case ':':
                return {token_type::colon};
            case ';':
                return {token_type::semicolon};
            default:
                break;
        }
        --at_;
        return delim();
    }

    token delim() {
        token t{token_type::delim};
        t.value = std::string(1, text_[at_++]);
        return t;
    }

    // Ends at the matching quote, at a line break or at the end of the text. In the last case it
    // is still an ordinary string, and writing it back adds the missing quote.
    token string_token(char quote) {
        ++at_;
        token t{token_type::string};
        t.quote = quote;
        while (more()) {
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return t;
            }
            if (c == '\n') {
                // The line break is not taken: it becomes the white space token that follows.
                t.type = token_type::bad_string;
                return t;
            }
            ++at_;
            if (c != '\\') {
                t.value.push_back(c);
            } else if (!more()) {
                break;
            } else if (peek() == '\n') {
                ++at_;
            } else {
                escaped(t.value);
            }
        }
        return t;
    }

    // Keeps the number as written, sign and exponent included, and looks at what follows for the
    // kind: 10px gives the value 10 with the unit px, 50% a percentage, 1.5 a plain number.
    token numeric() {
        const auto start = at_;
        if (peek() == '+' || peek() == '-') ++at_;
        while (more() && is_digit(peek())) ++at_;
        if (peek() == '.' && more(1) && is_digit(peek(1))) {
            ++at_;
            while (more() && is_digit(peek())) ++at_;
        }
        // The e is an exponent only with a digit after it, or a sign and a digit: 1e3 is one
        // number, 1em is 1 with the unit em.
        if ((peek() == 'e' || peek() == 'E') &&
            ((more(1) && is_digit(peek(1))) ||
             ((peek(1) == '+' || peek(1) == '-') && more(2) && is_digit(peek(2))))) {
            at_ += 2;
            while (more() && is_digit(peek())) ++at_;
        }
        token t{token_type::number};
        t.value = text_.substr(start, at_ - start);
        if (starts_ident()) {
            t.type = token_type::dimension;
            t.unit = name();
        } else if (peek() == '%') {
            ++at_;
            t.type = token_type::percentage;
        }
        return t;
    }

    token ident_like() {
        token t{token_type::ident};
        t.value = name();
        if (peek() != '(') return t;
        ++at_;
        t.type = token_type::function;
        // The name is compared after its escapes are decoded and without regard to case, so u\72l(
        // opens a url as well.
        if (t.value.size() != 3 || (t.value[0] | 0x20) != 'u' || (t.value[1] | 0x20) != 'r' ||
            (t.value[2] | 0x20) != 'l')
            return t;
        // Looks ahead with an index of its own, so that blanks before a quote stay in the text and
        // become a white space token.
        auto look = at_;
        while (look < text_.size() && is_space(text_[look])) ++look;
        // url("...") is a function whose argument is a string token.
        if (look < text_.size() && (text_[look] == '"' || text_[look] == '\'')) return t;
        return url_token();
    }

    // Starts after the opening bracket. Blanks are dropped at both ends, so url( a.png ) gives
    // a.png, but a blank in the middle makes the whole a bad_url. If the text ends first, the
    // result is still a url.
    token url_token() {
        token t{token_type::url};
        while (more() && is_space(peek())) ++at_;
        while (more()) {
            const char c = text_[at_];
            if (c == ')') {
                ++at_;
                return t;
            }
            if (is_space(c)) {
                while (more() && is_space(peek())) ++at_;
                if (!more() || peek() == ')') {
                    if (more()) ++at_;
                    return t;
                }
                return bad_url();
            }
            if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) return bad_url();
            if (c == '\\') {
                if (!valid_escape()) return bad_url();
                ++at_;
                escaped(t.value);
                continue;
            }
            t.value.push_back(c);
            ++at_;
        }
        return t;
    }

    // Takes everything up to the closing bracket, so that the remains of a broken url are not read
    // as tokens of their own. An escaped bracket does not end it.
    token bad_url() {
        while (more()) {
            if (peek() == ')') {
                ++at_;
                break;
            }
            if (valid_escape()) {
                ++at_;
                std::string ignored;
                escaped(ignored);
            } else {
                ++at_;
            }
        }
        return {token_type::bad_url};
    }

    std::string text_;
    std::size_t at_ = 0;
};

token_type closer_of(token_type type) {
    switch (type) {
        case token_type::open_square:
            return token_type::close_square;
        case token_type::open_curly:
            return token_type::close_curly;
        default:
            return token_type::close_paren;
    }
}

char character_of(token_type type) {
    switch (type) {
        case token_type::colon:
            return ':';
        case token_type::semicolon:
            return ';';
        case token_type::comma:
            return ',';
        case token_type::open_square:
            return '[';
        case token_type::close_square:
            return ']';
        case token_type::open_paren:
            return '(';
        case token_type::close_paren:
            return ')';
        case token_type::open_curly:
            return '{';
        case token_type::close_curly:
            return '}';
        default:
            return ' ';
    }
}

// The blank ends the escape: without it, \31 before a letter a would read as \31a, a different
// character.
void append_hex_escape(std::string& out, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\%x ", c);
    out += buffer;
}

// A raw line break would cut the string off, so control characters go out as hex escapes. The <
// does as well, so that a closing style tag inside a string cannot end the element around it.
std::string escape_string(std::string_view value, char quote) {
    std::string out(1, quote);
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '<')
            append_hex_escape(out, u);
        else if (c == quote || c == '\\')
            out += '\\', out += c;
        else
            out += c;
    }
    out += quote;
    return out;
}

// Blanks, quotes and brackets need an escape here too: written raw, they would end the url or make
// it a bad_url.
std::string escape_url(std::string_view value) {
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '<' || c == '"' || c == '\'' || c == '(' || c == ')' ||
            c == '\\')
            append_hex_escape(out, u);
        else
            out += c;
    }
    return out;
}

// The serialisation rule of CSS Syntax: pairs of tokens that would read as
// one (or as a comment) when written side by side.
bool would_join(const token& a, const token& b) {
    using enum token_type;
    const auto t = b.type;
    const bool word = t == ident || t == function || t == url || t == bad_url;
    const bool numeric_b = t == number || t == percentage || t == dimension;
    const bool minus = t == delim && b.value == "-";
    switch (a.type) {
        case ident:
            // An ident followed by a round bracket would turn into a function, hence open_paren
            // here and not for the kinds below.
            return word || minus || numeric_b || t == cdc || t == open_paren;
        case at_keyword:
        case hash:
        case dimension:
            return word || minus || numeric_b || t == cdc;
        case number:
            return word || numeric_b || (t == delim && b.value == "%");
        case delim:
            // Written directly before a 5, a # would become a hash and a - the number -5.
            if (a.value == "#" || a.value == "-") return word || minus || numeric_b;
            if (a.value == "@") return word || minus || t == cdc;
            if (a.value == "." || a.value == "+") return numeric_b;
            if (a.value == "/") return t == delim && b.value == "*";
            return false;
        default:
            return false;
    }
}

void append_token(std::string& out, const token& t) {
    using enum token_type;
    switch (t.type) {
        case ident:
            out += escape_ident(t.value);
            break;
        case function:
            out += escape_ident(t.value) + "(";
            break;
        case at_keyword:
            out += "@" + escape_ident(t.value);
            break;
        case hash: {
            // A name that may start with a digit or a hyphen.
            const auto escaped = escape_ident("a" + t.value);
            // The a in front keeps escape_ident() from escaping a leading digit and is cut off
            // again, so the name 1a2 goes out as #1a2.
            out += "#" + escaped.substr(1);
            break;
        }
        case string:
            out += escape_string(t.value, t.quote);
            break;
        case bad_string: {
            // Still cut off by a line break, not closed.
            auto open = escape_string(t.value, t.quote);
            open.back() = '\n';
            out += open;
            break;
        }
        case url:
            out += "url(" + escape_url(t.value) + ")";
            break;
        case bad_url:
            // The content was not kept, so a fixed text stands for it: the second opening bracket
            // makes it a bad_url again and the closing one ends it.
            out += "url(()";
            break;
        case delim:
            out += t.value;
            // A lone backslash is one only before a line break.
            if (t.value == "\\") out += '\n';
            break;
        case number:
        case percentage:
            out += t.value;
            if (t.type == percentage) out += '%';
            break;
        case dimension: {
            auto unit = escape_ident(t.unit);
            // A unit such as "e3" would read as the number's exponent.
            const bool exponent = (unit[0] == 'e' || unit[0] == 'E') && unit.size() > 1 &&
                                  (is_digit(unit[1]) || ((unit[1] == '-' || unit[1] == '+') &&
                                                         unit.size() > 2 && is_digit(unit[2])));
            // The number 1 with the unit e3 goes out as 1\65 3, whose escaped e reads as a unit
            // again.
            if (exponent) unit = (unit[0] == 'e' ? "\\65 " : "\\45 ") + unit.substr(1);
            out += t.value + unit;
            break;
        }
        case whitespace:
            out += ' ';
            break;
        case cdo:
            out += "<!--";
            break;
        case cdc:
            out += "-->";
            break;
        default:
            out += character_of(t.type);
    }
}

}  // namespace

std::vector<token> tokenize(std::string_view css) {
    return tokenizer(css).run();
}

bool opens_block(token_type type) {
    return type == token_type::function || type == token_type::open_paren ||
           type == token_type::open_square || type == token_type::open_curly;
}

sheet::sheet(std::string_view css) : sheet(tokenize(css)) {}

// Pairs brackets with a stack of those still open. A closing bracket counts only if it fits the
// innermost open one; otherwise it keeps its own index. For [(] the result is 3, 3, 2: the ] does
// not fit the (, so both openers stay unclosed.
sheet::sheet(std::vector<token> list) : tokens(std::move(list)), close(tokens.size()) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        close[i] = i;
        const auto type = tokens[i].type;
        if (opens_block(type)) {
            close[i] = tokens.size();
            open.push_back(i);
        } else if (!open.empty() && type == closer_of(tokens[open.back()].type)) {
            close[open.back()] = i;
            close[i] = open.back();
            open.pop_back();
        }
    }
}

std::size_t sheet::next(std::size_t at) const {
    // An unclosed block has close equal to the size, so one past it is cut back to the size. `at`
    // has to be a valid index.
    return opens_block(tokens[at].type) ? std::min(close[at] + 1, tokens.size()) : at + 1;
}

// The range has to lie within the tokens. `previous` is the last token written and decides what
// must go before the next; `open` holds the closing brackets still owed.
std::string serialize(const sheet& s, std::size_t from, std::size_t to) {
    std::string out;
    std::vector<token_type> open;
    const token* previous = nullptr;
    for (std::size_t i = from; i < to; ++i) {
        const auto& t = s.tokens[i];
        if (t.type == token_type::whitespace) {
            // Two white space tokens stand side by side when a comment was between them; they
            // leave one blank.
            if (!previous || previous->type != token_type::whitespace) out += ' ';
            previous = &t;
            continue;
        }
        // Tokens a comment kept apart in the mail stay apart.
        if (previous && would_join(*previous, t)) out += "/**/";
        // Kept apart, they cannot end the style element the text stands in
        // (a comment would start with the "/" itself).
        if (previous && previous->type == token_type::delim && previous->value == "<" &&
            t.type == token_type::delim && t.value == "/")
            out += ' ';
        if (opens_block(t.type))
            open.push_back(closer_of(t.type));
        else if (!open.empty() && t.type == open.back())
            open.pop_back();
        append_token(out, t);
        previous = &t;
    }
    // Closed from the innermost outwards: a range that leaves a( and then [ open ends in ]).
    while (!open.empty()) {
        out += character_of(open.back());
        open.pop_back();
    }
    return out;
}

std::string escape_ident(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto u = static_cast<unsigned char>(c);
        // A digit needs an escape in first place or after a first hyphen, where it would start a
        // number: -1a goes out as -\31 a.
        const bool leading_digit = is_digit(c) && (i == 0 || (i == 1 && name[0] == '-'));
        if (u < 0x20 || u == 0x7F || leading_digit || c == '<') {
            append_hex_escape(out, u);
        } else if (c == '-' && name.size() == 1) {
            out += "\\-";
        } else if (is_name(c)) {
            out += c;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

}  // namespace platform::html::css
