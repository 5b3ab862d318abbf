#include "platform/ui/token_text.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::unique_ptr<gchar, decltype(&g_free)> down(g_utf8_strdown(s.data(), s.size()), &g_free);
    return down ? std::string(down.get()) : std::string(s);
}

// Offsets of `separator` in `text` that stand outside double quotes.
std::vector<std::size_t> unquoted_offsets(std::string_view text, char separator) {
    std::vector<std::size_t> found;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && text[i] == separator)
            found.push_back(i);
    }
    return found;
}

std::string unquote(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    return std::string(trim(name));
}

}  // namespace

std::string blank_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(next - p));
        bool control = (static_cast<unsigned char>(*p) < 0x20) || *p == 0x7f ||
                       (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) &&
                        g_unichar_type(c) == G_UNICODE_CONTROL) ||
                       c == 0x2028 || c == 0x2029;
        if (control)
            out.push_back(' ');
        else
            out.append(p, next);
        p = next;
    }
    return out;
}

std::optional<token_entry> parse_recipient(std::string_view raw) {
    std::string text = blank_controls(raw);
    std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    token_entry entry;
    auto first = trimmed.find('<');
    if (first == std::string_view::npos) {
        entry.mail = lower(trimmed);
        return entry;
    }
    entry.name = unquote(trim(trimmed.substr(0, first)));
    std::string mail;
    for (char c : trimmed.substr(trimmed.rfind('<') + 1)) {
        if (c != '<' && c != '>') mail.push_back(c);
    }
    entry.mail = lower(trim(mail));
    return entry;
}

std::vector<token_entry> split_recipients(std::string_view text) {
    static constexpr std::array<char, 5> separators{',', ';', '\r', '\n', '\t'};
    std::vector<std::size_t> cuts;
    for (char separator : separators) {
        cuts = unquoted_offsets(text, separator);
        if (!cuts.empty()) break;
    }
    std::vector<token_entry> entries;
    std::size_t start = 0;
    cuts.push_back(text.size());
    for (std::size_t cut : cuts) {
        if (auto entry = parse_recipient(text.substr(start, cut - start))) {
            entries.push_back(std::move(*entry));
        }
        start = cut + 1;
    }
    return entries;
}

std::string editing_string(const token_entry& entry) {
    if (entry.name.empty()) return "<" + entry.mail + ">";
    bool quote = entry.name.find_first_of(",;<>\"") != std::string::npos;
    std::string name = entry.name;
    if (quote) {
        std::erase(name, '"');
        name = "\"" + name + "\"";
    }
    return name + " <" + entry.mail + ">";
}

std::size_t token_index_at_cursor(const std::vector<token_element>& elements, std::size_t cursor) {
    if (elements.size() <= 1) return 0;
    long long remaining = static_cast<long long>(cursor);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        switch (e.what) {
            case token_element::kind::token:
                remaining -= 1;
                break;
            case token_element::kind::text:
                remaining -= g_utf8_strlen(e.text.data(), static_cast<gssize>(e.text.size()));
                break;
            case token_element::kind::other:
                break;
        }
        if (remaining < 1) return i;
    }
    return elements.size();
}

std::optional<std::string> text_at_cursor(const std::vector<token_element>& elements,
                                          std::size_t cursor) {
    std::size_t i = token_index_at_cursor(elements, cursor);
    if (i >= elements.size() || elements[i].what != token_element::kind::text) return std::nullopt;
    return elements[i].text;
}

row_heights row_height_for(double measured, double min_height, double max_height) {
    row_heights h;
    h.content = std::max(measured + 11, min_height);
    h.row = std::min(max_height, h.content);
    return h;
}

}  // namespace platform
