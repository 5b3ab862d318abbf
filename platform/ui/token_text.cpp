#include "platform/ui/token_text.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "platform/text/mail_address.h"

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

// Where the double-quoted run that opens at `at` closes; npos when no quote
// closes it, and then the quote mark is an ordinary character.
std::size_t quote_end(std::string_view text, std::size_t at) {
    return text.find('"', at + 1);
}

bool separates(char c) {
    return c == ',' || c == ';' || c == '\r' || c == '\n' || c == '\t';
}

// The first "<" outside double quotes, npos when there is none.
std::size_t unquoted_angle(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            const auto end = quote_end(text, i);
            if (end != std::string_view::npos) i = end;
        } else if (text[i] == '<') {
            return i;
        }
    }
    return std::string_view::npos;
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
    auto first = unquoted_angle(trimmed);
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
    // The pieces as cut, as [begin, end) of `text`.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = 0;
    auto cut = [&](std::size_t end) {
        pieces.emplace_back(start, end);
        start = end;
    };
    // Where the last "<...>" group of the current entry ends, npos before one.
    std::size_t group_end = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (const auto end = quote_end(text, i); end != std::string_view::npos) i = end;
        } else if (c == '<') {
            const auto close = text.find('>', i + 1);
            if (close == std::string_view::npos) continue;
            // A second address in one entry starts an entry of its own.
            if (group_end != std::string_view::npos) cut(group_end);
            group_end = close + 1;
            i = close;
        } else if (separates(c)) {
            cut(i);
            start = i + 1;
            group_end = std::string_view::npos;
        }
    }
    cut(text.size());

    auto piece_at = [&](std::size_t i) {
        return text.substr(pieces[i].first, pieces[i].second - pieces[i].first);
    };
    std::vector<token_entry> entries;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto entry = parse_recipient(piece_at(i));
        if (!entry) continue;
        const auto piece = piece_at(i);
        if (i + 1 < pieces.size() && piece.find_first_of("@<>") == std::string_view::npos) {
            const auto next_piece = piece_at(i + 1);
            auto next = parse_recipient(next_piece);
            if (next && is_mail_address(next->mail)) {
                // People write "Last, First <mail>" and spreadsheets put the
                // name in the cell before the mail: this piece, and what the
                // next one holds before its "<", is the name.
                const auto angle = unquoted_angle(next_piece);
                const bool named =
                    angle != std::string_view::npos && !trim(next_piece.substr(0, angle)).empty();
                const auto name_end = named ? pieces[i + 1].first + angle : pieces[i].second;
                next->name = unquote(
                    trim(blank_controls(text.substr(pieces[i].first, name_end - pieces[i].first))));
                entries.push_back(std::move(*next));
                ++i;
                continue;
            }
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string separate_entries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_break = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto length =
            static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[i])]);
        const auto piece = text.substr(i, std::min(length, text.size() - i));
        if (piece == "\"") {
            if (const auto end = quote_end(text, i); end != std::string_view::npos) {
                out.append(text.substr(i, end + 1 - i));
                i = end + 1;
                in_break = false;
                continue;
            }
        }
        const bool line_break = piece == "\r" || piece == "\n" || piece == "\t" || piece == "\v" ||
                                piece == "\f" || piece == "\u0085" || piece == "\u2028" ||
                                piece == "\u2029";
        if (line_break && !in_break) out += ", ";
        if (!line_break) out.append(piece);
        in_break = line_break;
        i += piece.size();
    }
    return blank_controls(out);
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
