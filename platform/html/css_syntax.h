// CSS read the way a browser engine reads it: the tokens of CSS Syntax
// Level 3 (comments, strings, escapes, url(), numbers, names) and the blocks
// they form. What the cleaner keeps of a mail's style is judged on these
// tokens and written back from them, so that the engine reads exactly what
// was judged, whatever comments, escapes or unbalanced brackets the mail
// holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::html::css {

enum class token_type {
    ident,
    function,    // name followed by "(": its arguments follow up to the matching ")"
    at_keyword,  // "@" name
    hash,        // "#" name
    string,
    bad_string,  // a line break inside a string
    url,         // url(...) without quotes
    bad_url,
    delim,  // one character that is nothing else
    number,
    percentage,
    dimension,
    whitespace,
    cdo,  // "<!--"
    cdc,  // "-->"
    colon,
    semicolon,
    comma,
    open_square,
    close_square,
    open_paren,
    close_paren,
    open_curly,
    close_curly,
};

struct token {
    token_type type = token_type::delim;
    // Names (ident, function, at_keyword, hash, the unit of a dimension) and
    // the content of strings and urls with their escapes decoded; the
    // character of a delim; the number as written for numeric tokens.
    std::string value;
    std::string unit;
    // The quote mark a string was written with.
    char quote = '"';
};

// The tokens of `css`, comments left out. Linear in the size of the text;
// never fails.
std::vector<token> tokenize(std::string_view css);

// The tokens with their blocks: for each token that opens a block or a
// function, the index of the token that closes it (the size of the list when
// the text ended first); for the token that closes one, the index of the
// token that opened it; for every other token (a stray closing bracket among
// them), its own index.
struct sheet {
    std::vector<token> tokens;
    std::vector<std::size_t> close;

    explicit sheet(std::string_view css);
    explicit sheet(std::vector<token> tokens);
    // Where the component value that starts at `at` ends (one past it).
    std::size_t next(std::size_t at) const;
};

bool opens_block(token_type type);

// The tokens [from, to) as CSS text that reads back as the same tokens: the
// blocks the range leaves open are closed, whitespace runs become one blank,
// strings and names are written with the escapes they need, and a comment is
// put back wherever two tokens would otherwise run into one. The character
// "<" is never followed by "/" (a blank goes between them), so the text
// cannot end the style element it stands in.
std::string serialize(const sheet& s, std::size_t from, std::size_t to);

// A name as an identifier: every character that needs it escaped.
std::string escape_ident(std::string_view name);

}  // namespace platform::html::css
