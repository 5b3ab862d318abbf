#include "content/mime_part_utility.h"

#include <glib.h>

namespace {

std::string lowered_text(const char* text) {
    std::string out = text ? text : "";
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

std::string lowered_mime_type(GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) return {};
    gchar* text = g_mime_content_type_get_mime_type(type);
    std::string result = lowered_text(text);
    g_free(text);
    return result;
}

}  // namespace

std::vector<GMimeObject*> VKOMimePartUtility::parts_with_mime_type(
    GMimeObject* part, const std::optional<std::string>& mime_type) {
    std::vector<GMimeObject*> result;
    if (!part || !GMIME_IS_MULTIPART(part)) return result;
    std::string wanted = mime_type ? lowered_text(mime_type->c_str()) : "";
    // An explicit stack: a hostile message may nest multiparts very deeply.
    std::vector<std::pair<GMimeMultipart*, int>> stack{{GMIME_MULTIPART(part), 0}};
    while (!stack.empty()) {
        auto& [multipart, index] = stack.back();
        if (index >= g_mime_multipart_get_count(multipart)) {
            stack.pop_back();
            continue;
        }
        GMimeObject* child = g_mime_multipart_get_part(multipart, index++);
        if (GMIME_IS_MULTIPART(child)) {
            stack.emplace_back(GMIME_MULTIPART(child), 0);
        } else if (wanted.empty() || lowered_mime_type(child) == wanted) {
            result.push_back(child);
        }
    }
    return result;
}
