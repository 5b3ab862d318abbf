#include "platform/mime/mime_support.h"

#include <cstring>
#include <mutex>

#include "platform/text/legacy_encoding.h"

namespace platform::mime {

namespace {

struct KovaStringSink {
    GMimeStream parent;
    std::string* target;
};
struct KovaStringSinkClass {
    GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(KovaStringSink, kova_string_sink, GMIME_TYPE_STREAM)

ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
    reinterpret_cast<KovaStringSink*>(stream)->target->append(buf, len);
    stream->position += static_cast<gint64>(len);
    return static_cast<ssize_t>(len);
}
int sink_flush(GMimeStream*) {
    return 0;
}
int sink_close(GMimeStream*) {
    return 0;
}
gboolean sink_eos(GMimeStream*) {
    return TRUE;
}
gint64 sink_tell(GMimeStream* stream) {
    return stream->position;
}

void kova_string_sink_class_init(KovaStringSinkClass* klass) {
    auto* stream = GMIME_STREAM_CLASS(klass);
    stream->write = sink_write;
    stream->flush = sink_flush;
    stream->close = sink_close;
    stream->eos = sink_eos;
    stream->tell = sink_tell;
}
void kova_string_sink_init(KovaStringSink*) {}

}  // namespace

object_ptr<GMimeStream> string_sink(std::string& target) {
    ensure_initialized();
    auto* sink = static_cast<KovaStringSink*>(g_object_new(kova_string_sink_get_type(), nullptr));
    sink->target = &target;
    g_mime_stream_construct(GMIME_STREAM(sink), 0, -1);
    return object_ptr<GMimeStream>(GMIME_STREAM(sink));
}

// At most how many bytes `object` takes once written with CRLF line ends.
// Reading the sizes costs no encoding pass: a part's content is counted from
// its stream's length (a file's size for an attachment).
std::size_t written_size_bound(GMimeObject* object, GMimeFormatOptions* options) {
    std::size_t size = 256;  // boundaries, blank lines and folding
    if (char* headers = g_mime_object_get_headers(object, options)) {
        const std::size_t length = std::strlen(headers);
        size += length + length / 8;
        g_free(headers);
    }
    if (GMIME_IS_MESSAGE(object)) {
        if (auto* body = g_mime_message_get_mime_part(GMIME_MESSAGE(object)))
            size += written_size_bound(body, options);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        if (auto* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            size += written_size_bound(GMIME_OBJECT(inner), options);
    } else if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        for (const char* text :
             {g_mime_multipart_get_prologue(multipart), g_mime_multipart_get_epilogue(multipart)})
            if (text) size += 2 * std::strlen(text);
        for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
            size += 256 + written_size_bound(g_mime_multipart_get_part(multipart, i), options);
    } else if (GMIME_IS_PART(object)) {
        auto* content = g_mime_part_get_content(GMIME_PART(object));
        auto* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
        const gint64 length = stream ? g_mime_stream_length(stream) : 0;
        const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
        switch (g_mime_part_get_content_encoding(GMIME_PART(object))) {
            case GMIME_CONTENT_ENCODING_BASE64:  // 76 characters and CRLF for 57 bytes
                size += (n / 57 + 1) * 78;
                break;
            case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:  // "=XX", soft breaks
            case GMIME_CONTENT_ENCODING_UUENCODE:
                size += n * 3 + n / 18 + 64;
                break;
            default:  // LF may become CRLF
                size += n * 2;
                break;
        }
    }
    return size;
}

std::string write_to_string(GMimeObject* object, GMimeFormatOptions* options) {
    // One write into a string reserved at an upper bound of its size: parts
    // backed by files are read and encoded once, and the string never moves
    // while it grows. Reserved pages never written stay out of resident
    // memory; a bound that falls short only means growth.
    std::string result;
    result.reserve(written_size_bound(object, options));
    g_mime_object_write_to_stream(object, options, string_sink(result).get());
    return result;
}

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

bool is_base64_alphabet(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

// Base64 as senders write it: line breaks and junk passed over, the padding
// optional. GMime's decoder drops a last quantum that is not padded, so a
// body lost its last characters and a file its last bytes.
std::string decode_base64_leniently(std::string_view encoded) {
    std::string clean;
    clean.reserve(encoded.size());
    for (char c : encoded) {
        if (c == '=') break;
        if (is_base64_alphabet(c)) clean.push_back(c);
    }
    // A lone last character carries no whole byte.
    if (clean.size() % 4 == 1) clean.pop_back();
    while (clean.size() % 4 != 0) clean.push_back('=');
    gsize length = 0;
    guchar* decoded = clean.empty() ? nullptr : g_base64_decode(clean.c_str(), &length);
    std::string out(reinterpret_cast<const char*>(decoded), decoded ? length : 0);
    g_free(decoded);
    return out;
}

std::string stream_text(GMimeStream* source) {
    object_ptr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_reset(source);
    g_mime_stream_write_to_stream(source, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

std::string part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = part ? g_mime_part_get_content(part) : nullptr;
    if (!content) return {};
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64)
        if (GMimeStream* encoded = g_mime_data_wrapper_get_stream(content))
            return decode_base64_leniently(stream_text(encoded));
    object_ptr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string part_text(GMimePart* part) {
    std::string bytes = part_bytes(part);
    const char* charset =
        part ? g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset") : nullptr;
    if (charset) {
        const char* name = g_mime_charset_iconv_name(charset);
        gsize written = 0;
        gchar* converted =
            g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", name,
                                    "\xEF\xBF\xBD", nullptr, &written, nullptr);
        if (converted) {
            std::string text(converted, written);
            g_free(converted);
            return text::sanitize_utf8(text);
        }
    }
    // Undeclared or unknown: UTF-8 when it is, else the usual Western code page.
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
    return text::windows1252_to_utf8(bytes);
}

}  // namespace platform::mime
