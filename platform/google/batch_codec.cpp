/*
 * Packs several REST calls into one multipart/mixed HTTP body and takes the answer apart again.
 * encode_batch_request() writes each call as a part with a Content-ID; decode_batch_response()
 * finds the boundary in the content type, cuts the body at the delimiter lines and has
 * decode_part() read the HTTP answer inside each part. make_batch_result() then matches parts to
 * queries by that id, not by position, and sorts them into successes and failures. Broken framing
 * throws and loses the whole answer, while a failed or missing part only fails its own query.
 */
#include "platform/google/batch_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "platform/google/oauth_pkce.h"
#include "platform/net/http_types.h"

namespace platform {

namespace {

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Lines are cut at '\n', so a CRLF line still carries its '\r' at the end.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads lines up to and including the first empty one; returns the offset
// just past it, or npos when the block never ends.
std::size_t read_header_block(std::string_view text, std::size_t pos, rest_parameters* headers) {
    while (pos < text.size()) {
        auto eol = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // Both CRLF and bare LF line ends are accepted. For "A: b\r\n\r\nxyz" the result is 8, the
        // offset of "x".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        if (line.empty()) return pos;
        if (headers) {
            // Splits at the first colon, so a value may hold colons itself; a line without one is
            // skipped.
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                headers->emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
        }
    }
    return std::string_view::npos;
}

// The first match wins. The pointer leads into the given headers and lasts only as long as they
// stay unchanged.
const std::string* find_header(const rest_parameters& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return &value;
    return nullptr;
}

// Gives back the id as the request wrote it: "<response-abc>" becomes "abc". The prefix is taken
// off once, so "response-response-1" yields "response-1".
std::string strip_content_id(std::string_view id) {
    id = trim(id);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    constexpr std::string_view prefix = "response-";
    if (id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
    return std::string(id);
}

// A part nests two header blocks: its own MIME headers, an empty line, then an HTTP status line
// with the headers and body of the answer.
batch_response_part decode_part(std::string_view part) {
    rest_parameters part_headers;
    auto pos = read_header_block(part, 0, &part_headers);
    if (pos == std::string_view::npos) throw std::runtime_error("a batch part has no HTTP answer");
    batch_response_part out;
    if (const auto* id = find_header(part_headers, "Content-ID"))
        out.content_id = strip_content_id(*id);

    auto eol = part.find('\n', pos);
    if (eol == std::string_view::npos) throw std::runtime_error("a batch part has no status line");
    std::string_view status_line = trim(part.substr(pos, eol - pos));
    if (status_line.substr(0, 5) != "HTTP/")
        throw std::runtime_error("a batch part does not hold an HTTP answer");
    auto space = status_line.find(' ');
    if (space == std::string_view::npos)
        throw std::runtime_error("a batch status line is malformed");
    std::string_view rest = status_line.substr(space + 1);
    // For "HTTP/1.1 404 Not Found" this reads 404 and leaves end at the space after it, so the
    // reason becomes "Not Found".
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.status);
    if (ec != std::errc{}) throw std::runtime_error("a batch status line has no status");
    out.reason = std::string(trim(rest.substr(static_cast<std::size_t>(end - rest.data()))));

    auto body_start = read_header_block(part, eol + 1, &out.headers);
    // A block without a closing empty line is normal for an answer without a body: the caller has
    // cut off the last line break as part of the delimiter. The headers are collected all the same
    // and the body stays empty.
    if (body_start != std::string_view::npos) out.body = std::string(part.substr(body_start));
    return out;
}

}  // namespace

const std::string* batch_response_part::header(std::string_view name) const {
    return find_header(headers, name);
}

std::string make_batch_boundary() {
    // encode_batch_request() does not search the bodies for the delimiter; the random part is what
    // makes a clash unlikely.
    return "batch_" + random_base64url(24);
}

// Ids, methods and targets are copied as they stand, so they must not hold line breaks. No parts
// at all gives just the closing delimiter.
std::string encode_batch_request(const std::vector<batch_request_part>& parts,
                                 std::string_view boundary) {
    std::string out;
    for (const auto& part : parts) {
        out += "--";
        out += boundary;
        out +=
            "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n"
            "Content-ID: <";
        out += part.content_id;
        out += ">\r\n\r\n";
        out += part.method;
        out += ' ';
        out += part.target;
        out += " HTTP/1.1\r\n";
        if (part.json_body) {
            out += "Content-Type: application/json; charset=UTF-8\r\nContent-Length: ";
            // Counts the bytes of the body alone; the line break written after it belongs to the
            // next delimiter.
            out += std::to_string(part.json_body->size());
            out += "\r\n\r\n";
            out += *part.json_body;
            out += "\r\n";
        } else {
            // The first line break is the empty line that ends the headers, the second belongs to
            // the next delimiter.
            out += "\r\n\r\n";
        }
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto semi = content_type.find(';');
    // The 10 is the length of "multipart/", so any subtype is accepted.
    if (!iequals(trim(content_type.substr(0, semi)).substr(0, 10), "multipart/"))
        return std::nullopt;
    while (semi != std::string_view::npos) {
        // Each pass drops the text up to the last semicolon and looks at one parameter. In
        // multipart/mixed; boundary="b1" the first pass finds the boundary and returns b1 without
        // its quotes.
        content_type.remove_prefix(semi + 1);
        semi = content_type.find(';');
        auto param = trim(content_type.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "boundary"))
            continue;
        auto value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // An empty boundary would make the delimiter a bare "--", which any line starting with two
        // dashes would match.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

namespace {

// The next delimiter line at or after `from` (RFC 2046: a delimiter starts a
// line); npos when none. A "--boundary" inside a line is body text.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
    for (auto at = body.find(delimiter, from); at != std::string_view::npos;
         at = body.find(delimiter, at + 1)) {
        // The start of the body counts as the start of a line, so an answer may open with its
        // delimiter.
        if (at == 0 || body[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<batch_response_part> decode_batch_response(std::string_view content_type,
                                                       std::string_view body) {
    auto boundary = multipart_boundary(content_type);
    if (!boundary) throw std::runtime_error("the batch answer is not multipart");
    const std::string delimiter = "--" + *boundary;
    std::vector<batch_response_part> parts;

    // Text before the first delimiter is skipped.
    auto pos = find_delimiter(body, delimiter, 0);
    if (pos == std::string_view::npos) throw std::runtime_error("the batch answer has no parts");
    while (true) {
        pos += delimiter.size();
        // Two dashes after the delimiter mark the end; this is the only successful way out, and
        // text after it is ignored.
        if (body.substr(pos, 2) == "--") return parts;
        auto line_end = body.find('\n', pos);
        if (line_end == std::string_view::npos) break;
        auto start = line_end + 1;
        auto next = find_delimiter(body, delimiter, start);
        // Without a further delimiter the part may be cut short, so the throw below discards the
        // parts already decoded as well.
        if (next == std::string_view::npos) break;
        // The line break before a delimiter belongs to the delimiter.
        auto end = next;
        // Takes off one line break at most, '\n' before '\r': "{}\r\n" ends as "{}", and further
        // empty lines stay in the part.
        if (end > start && body[end - 1] == '\n') --end;
        if (end > start && body[end - 1] == '\r') --end;
        parts.push_back(decode_part(body.substr(start, end - start)));
        pos = next;
    }
    throw std::runtime_error("the batch answer ends before its closing delimiter");
}

rest_error rest_error_from_answer(long status, std::string_view reason, std::string_view body,
                                  const std::string* retry_after) {
    rest_error error;
    error.code = status;
    error.message = std::string(reason);
    // A body that is not JSON gives a discarded value, which is not an object, so the error keeps
    // the status code and the reason.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_object() && document.contains("error")) {
        const auto& detail = document["error"];
        // Two shapes are read: {"error": {"message": ..., "status": ...}} fills both texts, while
        // {"error": "invalid_grant"} sets only the status and leaves the reason as the message.
        if (detail.is_object()) {
            if (detail.contains("message") && detail["message"].is_string())
                error.message = detail["message"].get<std::string>();
            if (detail.contains("status") && detail["status"].is_string())
                error.status = detail["status"].get<std::string>();
        } else if (detail.is_string()) {
            error.status = detail.get<std::string>();
        }
    }
    if (retry_after)
        error.retry_after = parse_retry_after(*retry_after, std::chrono::system_clock::now());
    return error;
}

std::shared_ptr<batch_result> make_batch_result(const rest_batch_query& batch,
                                                std::vector<batch_response_part> parts) {
    // The pointers lead into parts, which must not grow or shrink while the map is in use.
    std::unordered_map<std::string, batch_response_part*> by_id;
    by_id.reserve(parts.size());
    // emplace keeps the first part when two carry the same id. A part whose id matches no query is
    // never looked up and so is dropped.
    for (auto& part : parts) by_id.emplace(part.content_id, &part);

    auto result = std::make_shared<batch_result>();
    for (const auto& query : batch.queries()) {
        auto found = by_id.find(query->request_id);
        if (found == by_id.end()) {
            rest_error missing;
            missing.code = rest_error_code::batch_part_missing;
            missing.message = "the batch answer holds no part for " + query->method_name();
            result->failures.emplace(query->request_id, std::move(missing));
            continue;
        }
        auto& part = *found->second;
        // Only 200 to 299 counts as success; a 304, for example, lands in failures.
        if (part.status < 200 || part.status > 299) {
            result->failures.emplace(query->request_id,
                                     rest_error_from_answer(part.status, part.reason, part.body,
                                                            part.header("Retry-After")));
            continue;
        }
        nlohmann::json document;
        // An empty or blank body, as with a 204, is a success whose document stays null; parsing
        // it would have given a failure.
        if (!trim(part.body).empty()) {
            document = nlohmann::json::parse(part.body, nullptr, false);
            if (document.is_discarded()) {
                rest_error unreadable;
                unreadable.code = rest_error_code::batch_part_unreadable;
                unreadable.message = "the answer to " + query->method_name() + " is not JSON";
                result->failures.emplace(query->request_id, std::move(unreadable));
                continue;
            }
        }
        result->successes.emplace(
            query->request_id,
            std::make_shared<rest_object>(query->method_name(), std::move(document)));
    }
    return result;
}

}  // namespace platform
