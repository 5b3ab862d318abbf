/*
 * Checks how parse_html_update reads an answer made of one JSON line, a newline and the text of
 * the pieces run together. The lengths in the header decide where each piece ends, so the tests
 * pair texts that fit their lengths with texts that break a rule. An answer that is refused shows
 * as an empty optional, while an optional field missing from an accepted header is left unset or
 * false.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "composer/editor/html_update.h"

namespace {

// Each piece's length is counted in UTF-16 code units, as the page counts:
// one for a character of one, two or three UTF-8 bytes, two for one of four.
TEST(HtmlUpdate, PiecesAreCutByTheirLengthsInTheUnitsThePageCounts) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> pieces;
        // Unset and zero are different results: the last case sends a front of 0 and expects 0,
        // while a header without the pair leaves both empty.
        std::optional<std::size_t> front, back;
    };
    // In the case of mixed widths the first two characters fill the length 2, the four-byte one
    // and the "a" fill the 3, and the last fills the 1. \U takes exactly eight digits, so that "a"
    // is text and not part of the escape.
    const std::vector<Case> cases = {
        {"every piece",
         "{\"version\":1,\"lengths\":[3,0,5]}\n<p>"
         "<br>a",
         {"<p>", "", "<br>a"},
         std::nullopt,
         std::nullopt},
        {"kept pieces around a new one",
         "{\"version\":7,\"front\":2,\"back\":1,\"lengths\":[4]}\nx\ny\n",
         {"x\ny\n"},
         2,
         1},
        {"two, three and four bytes",
         "{\"version\":2,\"lengths\":[2,3,1]}\n\u00e9\u20ac\U0001F600a\u00e9",
         {"\u00e9\u20ac", "\U0001F600a", "\u00e9"},
         std::nullopt,
         std::nullopt},
        {"a piece that reads like a header",
         "{\"version\":3,\"lengths\":[24]}\n{\"version\":9}\n{\"lengths\"",
         {"{\"version\":9}\n{\"lengths\""},
         std::nullopt,
         std::nullopt},
        {"no pieces", "{\"version\":4,\"front\":0,\"back\":3,\"lengths\":[]}\n", {}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto update = parse_html_update(c.text);
        ASSERT_TRUE(update.has_value());
        // Only the first newline ends the header. In the piece that reads like a header, 24 is the
        // 14 units up to and including its own newline plus the 10 after it.
        EXPECT_EQ(update->pieces, c.pieces);
        EXPECT_EQ(update->front, c.front);
        EXPECT_EQ(update->back, c.back);
    }
    EXPECT_EQ(parse_html_update("{\"version\":12,\"lengths\":[]}\n")->version, 12u);
}

// Whether the user has edited the body since the page loaded it: only an
// answer that says so counts.
TEST(HtmlUpdate, AnAnswerTellsWhetherTheBodyWasEditedSinceItLoaded) {
    // An odd value does not refuse the answer: the string "yes" still parses and counts as not
    // edited.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"version\":1,\"lengths\":[]}\n", false},
        {"{\"version\":1,\"lengths\":[],\"edited\":1}\n", true},
        {"{\"version\":1,\"lengths\":[],\"edited\":0}\n", false},
        {"{\"version\":1,\"lengths\":[],\"edited\":\"yes\"}\n", false},
    };
    for (const auto& [text, edited] : cases) {
        SCOPED_TRACE(text);
        const auto update = parse_html_update(text);
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->edited, edited);
    }
}

// An answer that does not fit its header gives nothing, never a body cut
// in the wrong place.
TEST(HtmlUpdate, AnAnswerThatDoesNotFitItsHeaderGivesNothing) {
    // Where the fault is in a header field, "abc" with a length of 3 would otherwise fit. The
    // lengths 1 and 1 do add up to the two units of the four-byte character, so that case fails
    // only because the cut falls inside it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no header line", "{\"version\":1,\"lengths\":[]}"},
        {"a header that is not JSON", "version 1\nabc"},
        {"a header that is not an object", "[1,[3]]\nabc"},
        {"no version", "{\"lengths\":[3]}\nabc"},
        {"a negative version", "{\"version\":-1,\"lengths\":[3]}\nabc"},
        {"no lengths", "{\"version\":1}\nabc"},
        {"a length that is not a number", "{\"version\":1,\"lengths\":[\"3\"]}\nabc"},
        {"front without back", "{\"version\":1,\"front\":1,\"lengths\":[3]}\nabc"},
        {"a negative back", "{\"version\":1,\"front\":1,\"back\":-1,\"lengths\":[3]}\nabc"},
        {"pieces longer than the text", "{\"version\":1,\"lengths\":[2,2]}\nabc"},
        {"text left after the pieces", "{\"version\":1,\"lengths\":[2]}\nabc"},
        {"a four-byte character cut in two", "{\"version\":1,\"lengths\":[1,1]}\n\U0001F600"},
        {"a sequence cut by the end of the text", "{\"version\":1,\"lengths\":[1]}\n\xe2\x82"},
        {"a byte that leads no sequence", "{\"version\":1,\"lengths\":[1]}\n\xff"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(parse_html_update(text).has_value());
    }
}

}  // namespace
