/*
 * Turns header values into stored address rows, and rows back into display text.
 * parse_address_list cuts a value at its top-level commas, takes group syntax off the pieces and
 * hands them to parse_address, which separates name from mail and ends in find_or_create_address.
 * Lookups and inserts run in the caller's transaction, and nothing is kept here between calls. The
 * structure is read while encoded words are still encoded; names are decoded only afterwards, so a
 * comma or bracket that appears by decoding is not taken for syntax.
 */
#include "content/address_utility.h"

#include <glib.h>

#include "Core/logging/log.h"
#include "Core/utilities/address_text.h"
#include "content/mail_text.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"

namespace {

using platform::entity::key;

// Compares byte by byte. The callers pass only ASCII characters in `chars`, and an ASCII byte
// never occurs inside a multi-byte UTF-8 character, so such characters stay whole.
std::string without(std::string_view text, std::string_view chars) {
    std::string out;
    for (char c : text)
        if (chars.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

// Walks a header value keeping track of quoted strings (with their
// backslash escapes), comments (nested) and angle brackets, so that the
// separators of the address syntax are only seen where they count.
template <class F>
void scan_structure(std::string_view text, F&& visit) {
    bool quoted = false;
    int comment = 0, angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Quoted text is never passed to `visit`. A backslash skips the character after it, so an
        // escaped quote does not end the string. A quote that is never closed hides the rest of
        // the text.
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (comment > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++comment;
            else if (c == ')')
                --comment;
            continue;
        }
        // Taken before c itself is counted: in "Ann <a@x>" the "<" is seen with top true, while a,
        // @, x and ">" are seen with top false. Callers rely on this to find the opening bracket
        // at top level.
        bool top = angle == 0;
        if (c == '"')
            quoted = true;
        else if (c == '(')
            comment = 1;
        else if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        visit(i, c, top);
    }
}

// The value without its comments; the text of the first one in `comment`.
std::string strip_comments(std::string_view value, std::string& comment) {
    std::string out, current;
    bool quoted = false, captured = false;
    int depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (depth > 0) {
            // Inside a comment the backslash is dropped and the next character is kept as plain
            // text, so an escaped parenthesis does not change the depth.
            if (c == '\\' && i + 1 < value.size()) {
                current.push_back(value[++i]);
            } else if (c == '(') {
                ++depth;
                // The decrement happens for every closing parenthesis, but only the outermost one
                // ends the comment; inner ones fall to the last branch and stay in the text. "(Ann
                // (HR) Lee)" gives "Ann (HR) Lee".
                current.push_back(c);
            } else if (c == ')' && --depth == 0) {
                if (!captured) comment = current;
                captured = true;
                current.clear();
            } else {
                current.push_back(c);
            }
            continue;
        }
        // Quoted strings are copied with their quotes and escapes, since later steps still need
        // them. A parenthesis in "Ann (HR)" written within quotes is part of the name and starts
        // no comment.
        if (quoted) {
            out.push_back(c);
            if (c == '\\' && i + 1 < value.size())
                out.push_back(value[++i]);
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '(') {
            depth = 1;
            continue;
        }
        if (c == '"') quoted = true;
        out.push_back(c);
    }
    return out;
}

// A display name as RFC 5322 reads its words: the quote marks around its
// quoted strings go and their quoted-pairs stand for the character after the
// backslash, so "Dupont, Ann \"Boss\"" is Dupont, Ann "Boss" and the words
// keep the blanks written between them.
std::string unquoted_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool quoted = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A backslash counts as an escape only within quotes and with a character after it;
        // elsewhere it is kept as written.
        if (quoted && c == '\\' && i + 1 < name.size()) {
            out.push_back(name[++i]);
        } else if (c == '"') {
            quoted = !quoted;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A group's members: "Team: a@x, b@y;" loses its "Team:" and ";".
std::string strip_group_syntax(std::string_view piece) {
    std::size_t colon = std::string_view::npos, semicolon = std::string_view::npos;
    std::size_t first_angle = std::string_view::npos, first_at = std::string_view::npos;
    scan_structure(piece, [&](std::size_t i, char c, bool top) {
        if (!top) return;
        if (c == '<' && first_angle == std::string_view::npos) first_angle = i;
        if (c == '@' && first_at == std::string_view::npos) first_at = i;
        // Only a colon ahead of any "<" or "@" ends a group name. In "a@[::1]" the "@" comes
        // first, so the colons belong to the address and stay.
        if (c == ':' && colon == std::string_view::npos && first_angle == std::string_view::npos &&
            first_at == std::string_view::npos)
            colon = i;
        if (c == ';') semicolon = i;
    });
    std::string out(piece);
    // The semicolon goes first. In a group it stands after the colon, so removing it leaves the
    // colon's index valid for the next line.
    if (semicolon != std::string_view::npos) out.erase(semicolon, 1);
    if (colon != std::string_view::npos) out.erase(0, colon + 1);
    return out;
}

}  // namespace

std::string VKOAddressUtility::unique_address_id(std::string_view mail, std::string_view name) {
    return normalized_address(mail) + "_" + normalized_address(name);
}

std::shared_ptr<VKOAddress> VKOAddressUtility::find_address(const std::string& k,
                                                            platform::entity::transaction& tx) {
    return tx.fetch_one<VKOAddress>(key("uniqueAddressId") == k);
}

std::pair<std::string, std::string> VKOAddressUtility::split_full_name(std::string_view full_name) {
    auto space = full_name.find(' ');
    if (space == std::string_view::npos) return {"", std::string(full_name)};
    // For "Ann Lee Dupont" the first word is "Ann", and the rest starts right behind it, giving
    // "Lee Dupont" once trimmed. find_or_create_address passes a trimmed name, so the length of
    // the first word is also where it ends.
    auto first = trim_blanks(full_name.substr(0, space));
    auto rest = full_name.substr(std::min(first.size(), full_name.size()));
    return {first, trim_blanks(rest)};
}

std::shared_ptr<VKOAddress> VKOAddressUtility::find_or_create_address(
    std::string_view mail, std::string_view name, platform::entity::transaction& tx) {
    auto m = normalized_address(mail);
    if (m.empty()) return nullptr;
    // The key is built from the name as passed, with any quote marks still in it. A quoted and an
    // unquoted spelling of one name therefore give two keys and two rows. Building it from the
    // cleaned name would stop matching rows stored under the quoted form.
    auto k = unique_address_id(m, name);
    // An existing row is returned as it is; none of its fields are written again.
    if (auto found = find_address(k, tx)) return found;
    auto row = tx.insert<VKOAddress>();
    row->set_mail(m);
    row->set_addressType(0);
    auto n = trim_blanks(name);
    row->set_fullName(n);
    // A quoted name is not split, because its first space need not divide first name from last.
    // "Dupont, Ann" in quotes becomes both the first and the full name without the quotes, and no
    // last name is set.
    if (n.find('"') != std::string::npos) {
        auto first = trim_blanks(unquoted_name(n));
        row->set_firstName(first);
        row->set_fullName(first);
    } else {
        auto [first, last] = split_full_name(n);
        row->set_firstName(trim_blanks(first));
        row->set_lastName(trim_blanks(last));
    }
    row->set_uniqueAddressId(k);
    return row;
}

std::shared_ptr<VKOAddress> VKOAddressUtility::parse_address(std::string_view raw,
                                                             platform::entity::transaction& tx) {
    // Folded values arrive with their line breaks in them.
    std::string value = mail_text::to_utf8(without(raw, "\r\n"));
    if (trim_blanks(value).empty()) return nullptr;
    std::string comment;
    // Comments go before the search for brackets, so a "<" inside a comment cannot be taken for
    // the start of the mail.
    std::string bare = strip_comments(value, comment);
    std::size_t first_angle = std::string::npos;
    scan_structure(bare, [&](std::size_t i, char c, bool) {
        if (c == '<' && first_angle == std::string::npos) first_angle = i;
    });
    std::string name, mail;
    if (first_angle != std::string::npos) {
        // The name ends at the first bracket outside quotes, while the mail starts after the last
        // one: "Ann <old> <ann@x>" gives the name "Ann" and the mail "ann@x".
        name = trim_blanks(std::string_view(bare).substr(0, first_angle));
        auto last_angle = bare.rfind('<');
        mail = without(std::string_view(bare).substr(last_angle + 1), "<>");
    } else {
        // Without brackets the whole remaining text is the mail and the first comment serves as
        // the name: "ann@x (Ann Lee)" gives "ann@x" and "Ann Lee". Blanks left around the mail are
        // trimmed when it is normalized.
        mail = bare;
        name = trim_blanks(comment);
    }
    if (name.find("=?") != std::string::npos) name = mail_text::decode_header_text(name);
    return find_or_create_address(mail, name, tx);
}

VKOAddressList VKOAddressUtility::parse_address_list(std::string_view value,
                                                     platform::entity::transaction& tx) {
    VKOAddressList out;
    if (trim_blanks(value).empty()) return out;
    auto start = value.find_first_not_of("\r\n");
    auto end = value.find_last_not_of("\r\n");
    std::string_view text = value.substr(start, end - start + 1);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    scan_structure(text, [&](std::size_t i, char c, bool top) {
        if (c == ',' && top) {
            pieces.emplace_back(text.substr(from, i - from));
            from = i + 1;
        }
    });
    // The text after the last comma, or the whole value when there is none.
    pieces.emplace_back(text.substr(from));
    for (auto& piece : pieces) {
        // A group is split at its commas first, so "Team: a@x, b@y;" arrives as "Team: a@x" and "
        // b@y;", and each piece loses only the half it carries.
        auto members = strip_group_syntax(piece);
        // A group without members ("undisclosed-recipients:;") names nobody.
        if (members != piece && trim_blanks(members).empty()) continue;
        if (auto row = parse_address(members, tx)) {
            out.push_back(std::move(row));
        } else {
            log_warn("nil addr for " + mail_text::to_utf8(value));
        }
    }
    return out;
}

std::string VKOAddressUtility::display_name(const VKOAddress* address, bool escape) {
    if (!address) return "";
    std::string text;
    auto full = address->fullName();
    if (full && !trim_blanks(*full).empty()) {
        text = *full;
    } else if (auto mail = address->mail()) {
        text = *mail;
    } else {
        text = platform::localized("Unknown");
    }
    if (!escape) return text;
    // GLib allocates the escaped copy, so it must be released with g_free. The return copies it
    // into a string before that happens.
    std::unique_ptr<char, decltype(&g_free)> escaped(
        g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())), g_free);
    return escaped.get();
}

VKOAddressList VKOAddressUtility::addresses_of_type(const VKOMessage& message,
                                                    recipient_type type) {
    switch (type) {
        case recipient_type::to:
            return message.to();
        case recipient_type::cc:
            return message.cc();
        case recipient_type::bcc:
            return message.bcc();
        case recipient_type::replyto:
            return message.replyTo();
        default:
            return {};
    }
}
