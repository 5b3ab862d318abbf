/*
 * Turns raw mail bytes into a parsed_message with GMime. parse_message lets a walker descend the
 * MIME structure, building the part tree while picking up the first plain and HTML bodies, then
 * adds the merged root headers, addresses, thread references, date and search text. GMime hands
 * out both owned and borrowed pointers: owned ones sit in gobject_ptr or gchar_ptr, while borrowed
 * ones stay raw and live only as long as the message or stream they came from.
 */
#include "tests/fake_google/fake/mime_tree.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {

// Gives back one reference. Wrap only objects the caller owns, such as new streams; a part or
// header list got from a parent is borrowed, and releasing it here would free it under its owner.
struct gobject_unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

// Strings that GLib or GMime allocates have to go back through g_free, not delete.
struct gfree {
    void operator()(gpointer p) const { g_free(p); }
};
using gchar_ptr = std::unique_ptr<char, gfree>;

// GMime has to be initialised before any other call to it; the flag makes that happen once,
// however many messages are parsed.
void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string stream_bytes(GMimeStream* stream) {
    // The array belongs to the stream, so the bytes are copied out before the caller lets the
    // stream go.
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// Gmail hands header values over as the message has them (encoded words
// and all), unfolded and without the blank after the colon.
std::string unfolded(const char* raw) {
    std::string out;
    // Only the line breaks go; the blank that starts a continuation line stays, so "a\r\n b"
    // becomes "a b".
    for (const char* c = raw; c && *c; ++c)
        if (*c != '\r' && *c != '\n') out.push_back(*c);
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

// Keeps the message's order and repeated names, such as several Received headers.
header_list headers_of(GMimeObject* object) {
    header_list out;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        out.emplace_back(g_mime_header_get_name(h), unfolded(g_mime_header_get_raw_value(h)));
    }
    return out;
}

bool is_base64_alphabet(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

// Base64 content as Gmail reads it: its padding is optional (GMime's decoder
// drops a last quantum that is not padded).
std::string base64_content(GMimeDataWrapper* content) {
    gobject_ptr<GMimeStream> mem(g_mime_stream_mem_new());
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    // Copying starts at the stream's current position, so an earlier read would otherwise cut the
    // content short.
    g_mime_stream_reset(encoded);
    g_mime_stream_write_to_stream(encoded, mem.get());
    std::string clean;
    for (char c : stream_bytes(mem.get())) {
        if (c == '=') break;
        if (is_base64_alphabet(c)) clean.push_back(c);
    }
    // Four characters carry three bytes, and a single one left over has only six bits, too few for
    // a byte, so it is dropped. Two or three left over are padded instead: "QUJDRA" becomes
    // "QUJDRA==" and decodes to "ABCD".
    if (clean.size() % 4 == 1) clean.pop_back();
    while (clean.size() % 4 != 0) clean.push_back('=');
    gsize length = 0;
    guchar* bytes = clean.empty() ? nullptr : g_base64_decode(clean.c_str(), &length);
    std::string out(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
    g_free(bytes);
    return out;
}

// Lower case matters to callers: walk and has_attachment_id compare the type with lower-case
// literals. A part without a usable type counts as text/plain.
std::string mime_type_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return "text/plain";
    gchar_ptr text(g_mime_content_type_get_mime_type(type));
    std::string out = text ? text.get() : "text/plain";
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// Whether `text` holds `word` at `at`, in any case of its ASCII letters.
bool has_word_at(std::string_view text, std::size_t at, std::string_view word) {
    // Clamping `at` keeps the unsigned subtraction from wrapping round when it lies past the end.
    return text.size() - std::min(at, text.size()) >= word.size() &&
           g_ascii_strncasecmp(text.data() + at, word.data(), word.size()) == 0;
}

// Where `word` next stands in `text` from `from` on, in any case; npos when
// nowhere.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from) {
    // Only positions holding '<' are tried, so `word` has to begin with that character, as the end
    // tags from strip_tags do.
    for (std::size_t at = text.find('<', from); at != std::string_view::npos;
         at = text.find('<', at + 1))
        if (has_word_at(text, at, word)) return at;
    return std::string_view::npos;
}

// The text Gmail searches in an HTML body: tags become spaces, a script or
// a style block with its content one space. One pass over the text, however
// long a tag or an attribute: mail is anything a sender writes.
std::string strip_tags(std::string_view html) {
    // For example "x<script>1<2</script>y" gives "x y", and "a<b>c" gives "a c". Entities pass
    // through undecoded.
    std::string out;
    out.reserve(html.size());
    // A block without its end tag once means none further on either.
    bool script_closes = true, style_closes = true;
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t open = html.find('<', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = html.find('>', open);
        // No tag can end beyond the last '>': the rest is text.
        if (close == std::string_view::npos) break;
        out.append(html, at, open - at);
        std::size_t resume = close + 1;
        for (auto [name, closes] : {std::pair<std::string_view, bool*>{"script", &script_closes},
                                    std::pair<std::string_view, bool*>{"style", &style_closes}}) {
            // The name is matched as a prefix, so a tag with attributes counts too. The flag
            // spares a fresh search to the end of the text for each further unclosed block, which
            // would make the cost quadratic.
            if (!*closes || !has_word_at(html, open + 1, name)) continue;
            const std::string end_tag = "</" + std::string(name) + ">";
            const std::size_t end = find_word(html, end_tag, close + 1);
            if (end == std::string_view::npos) {
                *closes = false;
                // Without an end tag only the opening tag is removed; what follows is kept as
                // text.
                continue;
            }
            resume = end + end_tag.size();
            break;
        }
        out.push_back(' ');
        at = resume;
    }
    // Reached both at the end and when no complete tag is left, so an unfinished "a<b" is kept as
    // it stands.
    out.append(html.substr(std::min(at, html.size())));
    return out;
}

// Use a fresh one for each message: the two bodies are kept across the whole recursion, and the
// first non-empty one of each type wins, in document order.
struct walker {
    std::string plain, html;

    mime_part walk(GMimeObject* object, std::string part_id) {
        mime_part part;
        part.part_id = std::move(part_id);
        part.mime_type = mime_type_of(object);
        part.headers = headers_of(object);
        if (GMIME_IS_MULTIPART(object)) {
            part.multipart = true;
            auto* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) {
                // The root's id is empty, so its children get no leading dot.
                auto child_id = part.part_id.empty() ? std::to_string(i)
                                                     : part.part_id + "." + std::to_string(i);
                part.parts.push_back(walk(g_mime_multipart_get_part(multipart, i), child_id));
            }
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            // An attached message is a leaf: it is written back out whole and not walked, so its
            // text can't become the outer message's search text.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            gobject_ptr<GMimeStream> mem(g_mime_stream_mem_new());
            if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
            part.data = stream_bytes(mem.get());
            if (const char* name =
                    g_mime_object_get_content_disposition_parameter(object, "filename"))
                part.filename = name;
        } else if (GMIME_IS_PART(object)) {
            auto* leaf = GMIME_PART(object);
            if (const char* name = g_mime_part_get_filename(leaf)) part.filename = name;
            if (GMimeDataWrapper* content = g_mime_part_get_content(leaf)) {
                if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
                    part.data = base64_content(content);
                } else {
                    // For the other encodings, quoted-printable among them, GMime decodes while
                    // writing.
                    gobject_ptr<GMimeStream> mem(g_mime_stream_mem_new());
                    g_mime_data_wrapper_write_to_stream(content, mem.get());
                    part.data = stream_bytes(mem.get());
                }
            }
            // A text part with a file name is an attachment and stays out of the search text. The
            // text used for search is converted to UTF-8, while part.data keeps the bytes in the
            // part's own charset.
            if (part.filename.empty() && GMIME_IS_TEXT_PART(object)) {
                gchar_ptr text(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
                std::string utf8 = text ? text.get() : part.data;
                if (part.mime_type == "text/plain" && plain.empty()) plain = utf8;
                if (part.mime_type == "text/html" && html.empty()) html = utf8;
            }
        }
        return part;
    }
};

std::string address_text(GMimeMessage* message, GMimeAddressType type) {
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    // The list is borrowed and not released here; a missing or empty header gives an empty string.
    if (!list || internet_address_list_length(list) == 0) return {};
    gchar_ptr text(internet_address_list_to_string(list, nullptr, FALSE));
    return text ? text.get() : "";
}

// Every "<id>" of a References or In-Reply-To value, left to right, an id
// holding neither angle brackets nor white space.
std::vector<std::string> message_ids_in(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    const std::string_view s(text);
    std::size_t at = s.find('<');
    while (at != std::string_view::npos) {
        std::size_t end = at + 1;
        while (end < s.size() && s[end] != '<' && s[end] != '>' && !is_space(s[end])) ++end;
        // Rejects "<>" and an id cut off by a blank, another '<' or the end of the text.
        if (end < s.size() && s[end] == '>' && end > at + 1) {
            out.emplace_back(s.substr(at + 1, end - at - 1));
            at = s.find('<', end);
        } else {
            // A '<' that ended the scan may open a good id itself, so the search resumes on it:
            // "<<d@x>" still gives "d@x".
            at = end < s.size() && s[end] == '<' ? end : s.find('<', end);
        }
    }
    return out;
}

}  // namespace

// An attached message qualifies even without a file name, as its type is not text.
bool has_attachment_id(const mime_part& part) {
    return !part.multipart && (!part.filename.empty() || !part.mime_type.starts_with("text/"));
}

parsed_message parse_message(std::string_view raw) {
    init_gmime();
    gobject_ptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    gobject_ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    gobject_ptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message || !g_mime_message_get_mime_part(message.get()))
        throw google_error{400, "Invalid raw message: not an RFC 822 message.", "invalidArgument"};

    parsed_message out;
    walker w;
    out.payload = w.walk(g_mime_message_get_mime_part(message.get()), "");
    // The root part of Gmail's payload carries the message's own headers,
    // its Content-Type and Content-Transfer-Encoding among them (GMime keeps
    // those on the part).
    auto root_headers = headers_of(GMIME_OBJECT(message.get()));
    // The message's own headers win, compared without regard to case. Added names join the list
    // being checked, so a name repeated on the part is taken once.
    for (auto& [name, value] : out.payload.headers) {
        bool known = std::any_of(root_headers.begin(), root_headers.end(), [&](const auto& h) {
            return g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0;
        });
        if (!known) root_headers.emplace_back(name, value);
    }
    out.payload.headers = std::move(root_headers);

    out.from = address_text(message.get(), GMIME_ADDRESS_TYPE_FROM);
    out.to = address_text(message.get(), GMIME_ADDRESS_TYPE_TO);
    out.cc = address_text(message.get(), GMIME_ADDRESS_TYPE_CC);
    out.bcc = address_text(message.get(), GMIME_ADDRESS_TYPE_BCC);
    if (const char* subject = g_mime_message_get_subject(message.get())) out.subject = subject;
    if (const char* id = g_mime_message_get_message_id(message.get())) out.message_id = id;
    auto* object = GMIME_OBJECT(message.get());
    // References come first and In-Reply-To after them; an id named in both appears twice.
    out.references = message_ids_in(g_mime_object_get_header(object, "References"));
    for (auto& id : message_ids_in(g_mime_object_get_header(object, "In-Reply-To")))
        out.references.push_back(std::move(id));
    // GLib counts in seconds, date_ms in milliseconds. Without a date the field stays unset, which
    // lets a caller choose its own default.
    if (GDateTime* date = g_mime_message_get_date(message.get()))
        out.date_ms = static_cast<std::int64_t>(g_date_time_to_unix(date)) * 1000;
    // HTML is used only when no plain body was found; with neither, the text is empty.
    out.text = !w.plain.empty() ? w.plain : strip_tags(w.html);
    return out;
}

}  // namespace fake_google
