#include "platform/mime/mime_support.h"

#include <mutex>

#include "platform/text/legacy_encoding.h"

namespace platform::mime {

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = part ? g_mime_part_get_content(part) : nullptr;
    if (!content) return {};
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
