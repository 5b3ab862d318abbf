#include "Core/utilities/file_name.h"

#include <openssl/sha.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>

namespace {

// An extension longer than this is not worth keeping when a name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// Controls, and the format characters that reorder or hide the text around
// them.
bool is_forbidden(UChar32 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_separator(UChar32 c) {
    return c == '/' || c == '\\';
}

// `name` as valid UTF-8 without forbidden characters; separators are kept
// unless `drop_separators`.
std::string without_forbidden(std::string_view name, bool drop_separators) {
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(name.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        if (is_forbidden(c) || (drop_separators && is_separator(c))) continue;
        out.append(
            name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string clean_display_name(std::string_view name) {
    std::string out = without_forbidden(name, false);
    if (auto cut = out.find_last_of("/\\"); cut != std::string::npos) out.erase(0, cut + 1);
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos || out.find_first_not_of('.') == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string safe_path_component(std::string_view name, std::string_view fallback) {
    std::string out = without_forbidden(name, true);
    if (out.empty() || out == "." || out == "..") return safe_path_component(fallback, "untitled");
    if (out.size() <= max_safe_name_bytes) return out;

    const auto dot = out.rfind('.');
    std::string_view ext;
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes) {
        ext = std::string_view(out).substr(dot);
    }
    const std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
    std::string cut(truncate_utf8(stem, max_safe_name_bytes - ext.size()));
    cut.append(ext);
    return cut;
}

std::string encoded_file_name(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::size_t max_bytes = 200;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '@' || c == '+' || c == '-' || (c == '.' && i > 0);
        if (kept) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    // The empty text would name the folder itself.
    if (out.empty()) return "%";
    if (out.size() <= max_bytes) return out;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::string hashed = "%h";
    for (unsigned char b : digest) {
        hashed.push_back(hex[b >> 4] | 0x20);
        hashed.push_back(hex[b & 15] | 0x20);
    }
    return hashed;
}

std::string encoded_file_name(std::string_view text, bool grey_variant) {
    static constexpr std::string_view variant = ".bw";
    std::string name = encoded_file_name(text);
    if (name.size() > variant.size() && name.ends_with(variant))
        name.replace(name.size() - variant.size(), 1, "%2E");
    if (grey_variant) name += variant;
    return name;
}
