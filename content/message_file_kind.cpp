#include "content/message_file_kind.h"

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
    });
    return out;
}

// The signature every TNEF stream starts with, little-endian 0x223E9F78.
constexpr std::string_view tnef_signature = "\x78\x9f\x3e\x22";

}  // namespace

message_file_kind message_file_kind_of(std::string_view name, std::string_view mime) {
    const auto type = lower(mime);
    const auto file = lower(name);
    if (type == "application/ms-tnef" || type == "application/vnd.ms-tnef" || file == "winmail.dat")
        return message_file_kind::tnef;
    if (type == "message/rfc822" || file.ends_with(".eml")) return message_file_kind::eml;
    return message_file_kind::none;
}

message_file_kind message_file_kind_of(const std::filesystem::path& file) {
    std::string head(4096, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (head.starts_with(tnef_signature)) return message_file_kind::tnef;
    const auto name = file.filename().string();
    std::unique_ptr<char, decltype(&g_free)> type(
        g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()),
                             head.size(), nullptr),
        g_free);
    std::unique_ptr<char, decltype(&g_free)> mime(
        type ? g_content_type_get_mime_type(type.get()) : nullptr, g_free);
    return message_file_kind_of(name, mime ? mime.get() : "");
}
