/*
 * Turns a stream of IMAP server bytes into response objects. feed() adds bytes to pending_, and
 * take_lines() cuts them into lines and literals, gathering one response's text in text_ and its
 * literal bytes in literals_. A line without a literal marker at its end closes the response:
 * finish_response() parses it and queues it in ready_, from which next() hands it out in arrival
 * order. An exceeded cap or malformed text marks the parser broken; feed() then only throws, while
 * responses queued earlier can still be taken.
 */
#include "platform/imap/response_parser.h"

#include <algorithm>
#include <cctype>

namespace platform::imap {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The next space-delimited token and what follows it (without the space).
std::pair<std::string_view, std::string_view> split_token(std::string_view s) {
    auto space = s.find(' ');
    if (space == std::string_view::npos) return {s, {}};
    return {s.substr(0, space), s.substr(space + 1)};
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool is_status(const std::string& word) {
    return word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH";
}

// A tag is an atom: printable, no space and none of the specials "(){%*\"\\+".
bool is_tag(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f &&
               std::string_view("(){%*\"\\+").find(static_cast<char>(c)) == std::string_view::npos;
    });
}

// The size of a literal announced at the end of a line, "{12}" or "{12+}".
std::optional<std::size_t> literal_size(std::string_view line, std::size_t cap) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // Takes what stands between the braces: for "a {12}" open is 2 and the size 6, so two
    // characters from index 3 give "12".
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (!all_digits(digits)) return std::nullopt;
    // Ten digits at most keep stoull from overflowing, so the comparison with the cap below works
    // on the true value.
    if (digits.size() > 10) throw parse_error("literal too large");
    auto n = std::stoull(std::string(digits));
    if (n > cap) throw parse_error("literal too large");
    return static_cast<std::size_t>(n);
}

}  // namespace

response parse_response_text(std::string_view line) {
    response r;
    if (line.starts_with("+")) {
        r.type = response::kind::continuation;
        line.remove_prefix(1);
        if (line.starts_with(" ")) line.remove_prefix(1);
        r.text = std::string(line);
        return r;
    }
    if (line.starts_with("* ")) {
        r.type = response::kind::untagged;
        auto [first, rest] = split_token(line.substr(2));
        if (all_digits(first)) {
            if (first.size() > 10) throw parse_error("number too large");
            auto n = std::stoull(std::string(first));
            // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 is rejected
            // before the cast could cut it.
            if (n > 0xffffffffULL) throw parse_error("number too large");
            r.number = static_cast<std::uint32_t>(n);
            auto [name, after] = split_token(rest);
            if (name.empty()) throw parse_error("number without a name");
            r.keyword = upper(name);
            r.text = std::string(after);
            return r;
        }
        if (first.empty()) throw parse_error("empty untagged response");
        // A status word fills status and any other word fills keyword, so one of the two stays
        // empty.
        auto word = upper(first);
        (is_status(word) ? r.status : r.keyword) = word;
        r.text = std::string(rest);
        return r;
    }
    auto [tag, rest] = split_token(line);
    if (!is_tag(tag)) throw parse_error("not a response");
    auto [status, text] = split_token(rest);
    auto word = upper(status);
    // PREAUTH is missing here on purpose of the check: it is accepted in untagged responses only.
    if (word != "OK" && word != "NO" && word != "BAD" && word != "BYE")
        throw parse_error("tagged response without a status");
    r.type = response::kind::tagged;
    r.tag = std::string(tag);
    r.status = word;
    r.text = std::string(text);
    return r;
}

void response_parser::fail(const std::string& why) {
    broken_ = why;
    throw parse_error(why);
}

void response_parser::feed(std::string_view bytes) {
    if (broken_) throw parse_error(*broken_);
    pending_.append(bytes);
    try {
        take_lines();
    } catch (const parse_error& e) {
        // parse_response_text() and literal_size() throw without going through fail(), so their
        // errors are recorded here.
        broken_ = e.what();
        throw;
    }
}

void response_parser::take_lines() {
    std::size_t at = 0;
    while (at < pending_.size()) {
        if (in_literal_) {
            // A literal may span several feeds: take what is there and leave the rest counted in
            // literal_left_. Its bytes are never searched for line ends.
            auto n = std::min(literal_left_, pending_.size() - at);
            literals_.back().append(pending_, at, n);
            at += n;
            literal_left_ -= n;
            if (literal_left_ > 0) break;
            in_literal_ = false;
            continue;
        }
        auto eol = pending_.find('\n', at);
        if (eol == std::string::npos) {
            // An unfinished line is checked too, so a server that sends no line end cannot make
            // pending_ grow without bound.
            if (pending_.size() - at > caps_.max_line) fail("line too long");
            break;
        }
        std::string_view line(pending_.data() + at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > caps_.max_line) fail("line too long");
        size_ += line.size();
        text_.append(line);
        if (auto n = literal_size(line, caps_.max_literal)) {
            // The announced size counts before any literal byte arrives, so the reserve below
            // stays within the response cap.
            size_ += *n;
            if (size_ > caps_.max_response) fail("response too large");
            literals_.emplace_back();
            literals_.back().reserve(*n);
            literal_left_ = *n;
            // "{0}" adds an empty literal and goes straight on to the next line, which continues
            // the same response.
            in_literal_ = literal_left_ > 0;
            continue;
        }
        if (size_ > caps_.max_response) fail("response too large");
        finish_response();
    }
    // Only an unfinished line can be left over; the next feed searches it again from its start.
    pending_.erase(0, at);
}

void response_parser::finish_response() {
    auto r = parse_response_text(text_);
    r.literals = std::move(literals_);
    ready_.push_back(std::move(r));
    text_.clear();
    literals_.clear();
    size_ = 0;
}

std::optional<response> response_parser::next() {
    if (ready_.empty()) return std::nullopt;
    auto r = std::move(ready_.front());
    ready_.pop_front();
    return r;
}

}  // namespace platform::imap
