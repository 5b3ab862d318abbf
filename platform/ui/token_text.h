// The text rules of the recipient token field, kept free of the toolkit so
// that they can be checked on their own: how a committed entry becomes names
// and mails, and which element of a token list the cursor stands in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One recipient read from typed text.
struct token_entry {
    std::string name;
    std::string mail;
    bool operator==(const token_entry&) const = default;
};

// Every control character (line ends and tabs included) as a blank, so that
// no entry, token or subject carries a line break.
std::string blank_controls(std::string_view text);

// "name <mail>" or a bare mail. The name keeps its case and loses one pair of
// enclosing double quotes; the mail is lower-cased. With two "<" the name is
// what stands before the first and the mail what follows the last. Any
// non-blank text is an entry: the mail's form is not checked.
std::optional<token_entry> parse_recipient(std::string_view text);

// A committed text as entries, in order. Every ",", ";", CR, LF and tab
// outside double quotes and outside "<...>" separates, and an entry holding
// two "<...>" groups is cut after the first: "a@x, B <b@y>; C <c@z> <d@w>"
// gives four entries. A quote mark or "<" that nothing closes is an ordinary
// character. Blank pieces are skipped. A piece without "@" or "<" that stands
// right before an address ("<mail>", "Name <mail>" or a bare mail) is that
// address's name, with the separator between them kept inside it:
// "Doe, John <j@x.org>" is one entry named "Doe, John", and the two cells of
// a pasted spreadsheet row "Ann Lee<TAB>ann@x.org" one entry named "Ann Lee".
std::vector<token_entry> split_recipients(std::string_view text);

// Text inserted into a recipient field: each run of line ends and tabs
// outside double quotes becomes one ", ", so that a pasted list keeps its
// entries apart; every other control character becomes a blank.
std::string separate_entries(std::string_view text);

// How an entry is shown for editing so that parse_recipient reads it back:
// a name holding a separator or a quote is quoted.
std::string editing_string(const token_entry& entry);

// One element of a token list as the cursor walk sees it: a finished token
// takes one character in the editor, typed text its own characters.
struct token_element {
    enum class kind { token, text, other };
    kind what = kind::other;
    std::string text;  // for text: the typed text (UTF-8)
};

// The element the cursor (in characters from the start) stands in: 0 for a
// list of at most one element; the element count when it is past the last.
std::size_t token_index_at_cursor(const std::vector<token_element>& elements, std::size_t cursor);
// The typed text at the cursor, none when the cursor is in or after a token.
std::optional<std::string> text_at_cursor(const std::vector<token_element>& elements,
                                          std::size_t cursor);

// The height a row asks for: the measured content plus 11 points, at least
// `min_height`, and the height its content field takes before the row clamps
// it to `max_height` and lets the rest scroll.
struct row_heights {
    double content = 0;
    double row = 0;
};
row_heights row_height_for(double measured, double min_height, double max_height);

}  // namespace platform
