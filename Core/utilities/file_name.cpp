#include "Core/utilities/file_name.h"

#include <openssl/sha.h>

#include <array>

namespace {

// An extension longer than this is not worth keeping when a name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

bool is_dropped(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '/' || c == '\\';
}

}  // namespace

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string safe_path_component(std::string_view name, std::string_view fallback) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (!is_dropped(static_cast<unsigned char>(c))) out.push_back(c);
    }
    if (out.empty() || out == "." || out == "..") return safe_path_component(fallback, "untitled");
    if (out.size() <= max_path_component_bytes) return out;

    const auto dot = out.rfind('.');
    std::string_view ext;
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes) {
        ext = std::string_view(out).substr(dot);
    }
    const std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
    std::string cut(truncate_utf8(stem, max_path_component_bytes - ext.size()));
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
