#include "composer/editor/html_update.h"

#include <nlohmann/json.hpp>

namespace {

// The bytes of the UTF-8 sequence led by `lead` and the UTF-16 code units it
// stands for; zero bytes for a byte that cannot lead one.
std::pair<std::size_t, std::size_t> sequence(unsigned char lead) {
    if (lead < 0x80) return {1, 1};
    if (lead >= 0xc2 && lead <= 0xdf) return {2, 1};
    if (lead >= 0xe0 && lead <= 0xef) return {3, 1};
    if (lead >= 0xf0 && lead <= 0xf4) return {4, 2};
    return {0, 0};
}

// The bytes that hold `units` code units from the start of `text`; nothing
// when the text ends first or a sequence would be cut.
std::optional<std::size_t> bytes_for(std::string_view text, std::size_t units) {
    std::size_t at = 0;
    while (units > 0) {
        if (at >= text.size()) return std::nullopt;
        const auto [bytes, count] = sequence(static_cast<unsigned char>(text[at]));
        if (bytes == 0 || count > units || at + bytes > text.size()) return std::nullopt;
        at += bytes;
        units -= count;
    }
    return at;
}

}  // namespace

std::optional<VKOHtmlUpdate> parse_html_update(std::string_view text) {
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    const auto header = nlohmann::json::parse(text.substr(0, line_end), nullptr, false);
    if (!header.is_object()) return std::nullopt;
    const auto version = header.find("version");
    const auto lengths = header.find("lengths");
    if (version == header.end() || !version->is_number_unsigned() || lengths == header.end() ||
        !lengths->is_array())
        return std::nullopt;
    VKOHtmlUpdate update;
    update.version = version->get<std::uint64_t>();
    const auto front = header.find("front");
    const auto back = header.find("back");
    if (front != header.end() || back != header.end()) {
        if (front == header.end() || back == header.end() || !front->is_number_unsigned() ||
            !back->is_number_unsigned())
            return std::nullopt;
        update.front = front->get<std::size_t>();
        update.back = back->get<std::size_t>();
    }
    const auto edited = header.find("edited");
    update.edited = edited != header.end() && edited->is_number() && *edited != 0;
    auto rest = text.substr(line_end + 1);
    update.pieces.reserve(lengths->size());
    for (const auto& length : *lengths) {
        if (!length.is_number_unsigned()) return std::nullopt;
        const auto bytes = bytes_for(rest, length.get<std::size_t>());
        if (!bytes) return std::nullopt;
        update.pieces.emplace_back(rest.substr(0, *bytes));
        rest.remove_prefix(*bytes);
    }
    if (!rest.empty()) return std::nullopt;
    return update;
}
