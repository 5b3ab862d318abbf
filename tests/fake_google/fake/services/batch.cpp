// The batch endpoint: a multipart/mixed body of application/http parts, each
// an inner request dispatched on its own and answered with its own status,
// its Content-ID echoed as "response-" plus the id.
#include <sstream>

#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {

// The limit is inclusive: 100 parts are served, 101 refuse the whole batch.
constexpr std::size_t k_max_parts = 100;

// The headers are the part's own MIME headers, such as Content-ID. The body is still unparsed
// text: the request line, headers and body of the inner request.
struct raw_part {
    header_list headers;
    std::string body;
};

// Searches a lower-cased copy but cuts from the original text, because the parameter name ignores
// case while the boundary value does not. For example, multipart/mixed; Boundary="aB1"; x=y gives
// aB1. An empty result means there is no usable boundary, and run_batch refuses it.
std::string boundary_of(const std::string& content_type) {
    auto pos = to_lower(content_type).find("boundary=");
    if (pos == std::string::npos) return {};
    auto value = content_type.substr(pos + 9);
    auto end = value.find(';');
    value = trim(value.substr(0, end));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Splits text into its header block and the rest, at the first blank line
// (CRLF or bare LF line ends).
std::pair<std::string, std::string> split_head(const std::string& text) {
    // Both kinds of blank line are looked up and the earlier one wins. Otherwise a head with bare
    // LF ends would run on into a body that happens to hold a CRLF blank line.
    auto crlf = text.find("\r\n\r\n");
    auto lf = text.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        return {text.substr(0, crlf), text.substr(crlf + 4)};
    if (lf != std::string::npos) return {text.substr(0, lf), text.substr(lf + 2)};
    // Without a blank line everything is head. This happens for a GET part that ends right after
    // its request line, since split_parts takes one of its closing line breaks as framing.
    return {text, {}};
}

// With first_line set, the first line goes there as the request line instead of being read as a
// header. With null, every line is a candidate header, as for a part's MIME block.
header_list parse_headers(const std::string& block, std::string* first_line) {
    header_list out;
    std::istringstream in(block);
    std::string line;
    bool first = first_line != nullptr;
    while (std::getline(in, line)) {
        // getline cuts at the LF only, so the CR of a CRLF end has to be dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            *first_line = line;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        // A line that starts with a space or tab continues the header before it and is joined to
        // that value with a single space.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += " " + trim(line);
            continue;
        }
        // Splits at the first colon, so a value may hold colons of its own. A line without one is
        // skipped, not reported.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

// Takes the text between each delimiter and the next. Text before the first delimiter is ignored,
// and with boundary b the body "--b A --b B --b--" gives the two parts A and B.
std::vector<raw_part> split_parts(const std::string& body, const std::string& boundary) {
    std::vector<raw_part> parts;
    const std::string delimiter = "--" + boundary;
    auto pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes right after the delimiter mark the end of the batch; whatever follows them is
        // ignored.
        if (body.compare(pos, 2, "--") == 0) break;
        auto next = body.find(delimiter, pos);
        // A part with no delimiter after it is dropped, so a body cut short loses its last part.
        if (next == std::string::npos) break;
        auto chunk = body.substr(pos, next - pos);
        // The line break after the delimiter and the one before the next
        // belong to the framing, not to the part.
        if (chunk.rfind("\r\n", 0) == 0)
            chunk.erase(0, 2);
        else if (chunk.rfind("\n", 0) == 0)
            chunk.erase(0, 1);
        // Only one line break is taken off, so further line breaks at the end of the inner body
        // survive.
        if (chunk.size() >= 2 && chunk.compare(chunk.size() - 2, 2, "\r\n") == 0)
            chunk.resize(chunk.size() - 2);
        else if (!chunk.empty() && chunk.back() == '\n')
            chunk.pop_back();
        // This first split parts the MIME headers from the inner request. inner_request splits the
        // rest again, into the request's own head and body.
        auto [head, rest] = split_head(chunk);
        parts.push_back({parse_headers(head, nullptr), rest});
        pos = next;
    }
    return parts;
}

// Builds a temporary request around the headers so that the lookup follows the same rules as
// fake_request::header.
std::optional<std::string> find_header(const header_list& headers, const std::string& name) {
    return fake_request{"", "", "", headers, ""}.header(name);
}

// The inner request of an application/http part; none when it is malformed.
std::optional<fake_request> inner_request(const raw_part& part, const fake_request& outer) {
    std::string line;
    auto [head, body] = split_head(part.body);
    auto headers = parse_headers(head, &line);
    // Only the first two words count: "GET /a?b=1 HTTP/1.1" gives the method GET and the target
    // /a?b=1, and the version is not looked at.
    std::istringstream words(line);
    std::string method, target;
    words >> method >> target;
    if (method.empty() || target.empty()) return std::nullopt;
    if (auto scheme = target.find("://"); scheme != std::string::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    fake_request r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = headers;
    // The outer request's headers apply to every part unless the part sets
    // its own; the outer Content-* headers describe the batch itself.
    for (const auto& [name, value] : outer.headers) {
        if (to_lower(name).rfind("content-", 0) == 0) continue;
        // The check runs against r.headers as it grows, so an outer header that occurs twice is
        // copied only the first time.
        if (!find_header(r.headers, name)) r.headers.emplace_back(name, value);
    }
    r.body = body;
    return r;
}

// Takes off the angle brackets because run_batch writes its own: <a1> becomes a1 and is answered
// as <response-a1>. A missing header gives an empty id, and the answer part then has no
// Content-ID.
std::string content_id_of(const raw_part& part) {
    auto id = find_header(part.headers, "Content-ID").value_or("");
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

// Faults of the batch as a whole are thrown and refuse every part before any has run. Faults of
// one part become that part's answer, so the others still run. Parts are dispatched in order and
// answered in the same order.
fake_response run_batch(route_context& ctx) {
    const auto& req = ctx.request;
    auto content_type = req.header("Content-Type").value_or("");
    auto boundary = boundary_of(content_type);
    if (to_lower(content_type).rfind("multipart/mixed", 0) != 0 || boundary.empty())
        throw google_error{400, "Batch requests must be multipart/mixed with a boundary",
                           "invalidArgument"};
    auto parts = split_parts(req.body, boundary);
    if (parts.empty()) throw google_error{400, "Batch request has no parts", "invalidArgument"};
    if (parts.size() > k_max_parts)
        throw google_error{400, "Too many requests in batch; maximum is 100", "batchSizeTooLarge"};

    // A random boundary makes it very unlikely that the text of an answer contains the delimiter.
    const std::string out_boundary = "batch_" + random_token(12);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        auto content_id = content_id_of(part);
        fake_response answer;
        auto inner = inner_request(part, req);
        if (!inner) {
            // Made into a response instead of thrown, since a throw here would lose the answers of
            // the parts that have already run.
            answer = google_error{400, "Malformed batch part", "invalidArgument"}.response();
        } else if (inner->path.rfind("/batch", 0) == 0) {
            // The batch routes below all start with /batch, so this prefix test keeps a batch from
            // running itself again inside a part.
            answer = google_error{400, "Nested batch requests are not allowed", "invalidArgument"}
                         .response();
        } else {
            answer = ctx.dispatch_part(*inner, content_id, static_cast<int>(i));
        }
        // One dropped part drops the whole batch: later parts are never dispatched, while the
        // effects of earlier ones stay.
        if (answer.drop) return answer;
        out += "--" + out_boundary + "\r\n";
        out += "Content-Type: application/http\r\n";
        if (!content_id.empty()) out += "Content-ID: <response-" + content_id + ">\r\n";
        out += "\r\n";
        out += "HTTP/1.1 " + std::to_string(answer.status) + " " +
               std::string(status_text(answer.status)) + "\r\n";
        if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        // Counts the inner body alone. The line break written after the body belongs to the
        // multipart framing.
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        out += answer.body + "\r\n";
    }
    out += "--" + out_boundary + "--\r\n";
    fake_response response;
    response.content_type = "multipart/mixed; boundary=" + out_boundary;
    response.body = std::move(out);
    return response;
}

}  // namespace

// The routes themselves ask for no token. An Authorization header on the batch request reaches the
// parts through inner_request, and a part may bring its own instead.
void register_batch_routes(router& r) {
    for (const char* path : {"/batch/gmail/v1", "/batch/calendar/v3", "/batch"})
        r.add("POST", path, route_auth::none, run_batch, false);
}

}  // namespace fake_google
