// Server answers parsed whole and in every kind of split: one byte at a time
// and random cuts, which must all give the same responses.
#include <gtest/gtest.h>

#include <random>

#include "platform/imap/response_parser.h"

namespace platform::imap {
// Sits in the namespace of response so that argument-dependent lookup finds it when an EXPECT_EQ
// fails. Without it GoogleTest would fall back to a dump of raw bytes. An absent number prints as
// "-", which keeps it apart from a real 0.
void PrintTo(const response& r, std::ostream* os) {
    *os << "{" << static_cast<int>(r.type) << " tag=" << r.tag << " status=" << r.status
        << " number=" << (r.number ? std::to_string(*r.number) : "-") << " keyword=" << r.keyword
        << " text=[" << r.text << "] literals=" << r.literals.size();
    // Each literal gets its own brackets, so an empty one still shows as [] next to the count.
    for (auto& l : r.literals) *os << " [" << l << "]";
    *os << "}";
}
}  // namespace platform::imap

namespace {

using platform::imap::parse_error;
using platform::imap::response;
using platform::imap::response_parser;
using kind = response::kind;

// The initialisers follow the field order of response: type, tag, status, number, keyword, text,
// literals. A status answer such as OK or BYE leaves keyword empty, and a data answer such as
// EXISTS leaves status empty.
response untagged(std::string status, std::string keyword, std::string text,
                  std::optional<std::uint32_t> number = std::nullopt,
                  std::vector<std::string> literals = {}) {
    return {kind::untagged,     "", std::move(status), number, std::move(keyword), std::move(text),
            std::move(literals)};
}
response tagged(std::string tag, std::string status, std::string text) {
    return {kind::tagged, std::move(tag), std::move(status), std::nullopt, "", std::move(text), {}};
}
response continuation(std::string text) {
    return {kind::continuation, "", "", std::nullopt, "", std::move(text), {}};
}

// The cuts are offsets into bytes and must be ascending and within its size, because cut - from is
// unsigned and would wrap. For "+\r\n" with cuts {1, 2} the parser is fed "+", then "\r", then
// "\n".
std::vector<response> parse_in_pieces(const std::string& bytes,
                                      const std::vector<std::size_t>& cuts) {
    response_parser parser;
    std::vector<response> out;
    std::size_t from = 0;
    // One feed can complete several responses or none, so this takes them until next() comes back
    // empty.
    auto drain = [&] {
        while (auto r = parser.next()) out.push_back(std::move(*r));
    };
    for (auto cut : cuts) {
        parser.feed(std::string_view(bytes).substr(from, cut - from));
        drain();
        from = cut;
    }
    // The piece after the last cut. With no cuts this is the whole input in one feed.
    parser.feed(std::string_view(bytes).substr(from));
    drain();
    return out;
}

// Whole, byte by byte and in 50 random splits.
std::vector<std::vector<std::size_t>> splits_of(const std::string& bytes) {
    // Starts with one empty list of cuts, which stands for the unsplit input.
    std::vector<std::vector<std::size_t>> all{{}};
    std::vector<std::size_t> every;
    // Runs from 1 to size - 1, so no piece is ever empty.
    for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    all.push_back(every);
    // The seed depends only on the input's length and the output of mt19937 is fixed by the
    // standard, so a failing split comes back on every run.
    std::mt19937 random(static_cast<unsigned>(bytes.size()));
    for (int n = 0; n < 50; ++n) {
        std::vector<std::size_t> cuts;
        // Each offset is kept with a chance of one in four, giving pieces of about four bytes on
        // average. Walking the offsets in order keeps the cuts ascending, as parse_in_pieces
        // needs.
        for (auto i : every)
            if (random() % 4 == 0) cuts.push_back(i);
        all.push_back(cuts);
    }
    return all;
}

// Six answers are each parsed in 52 splits: whole, byte by byte and 50 random ones.
TEST(ImapResponseParser, AnswersGiveTheSameResponsesInEverySplit) {
    struct row {
        const char* name;
        std::string bytes;
        std::vector<response> want;
    };
    // The marker of a literal stays in text while its bytes go to literals: {6} is followed by
    // "ab\r\ncd", whose inner line break must not end the response. A lower-case "ok" is expected
    // back as "OK", and line ends are not part of text.
    const std::vector<row> table = {
        {"greeting and capability",
         "* OK [CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2] ready\r\n"
         "* CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2\r\na1 OK done\r\n",
         {untagged("OK", "", "[CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2] ready"),
          untagged("", "CAPABILITY", "IMAP4rev1 IDLE AUTH=XOAUTH2"), tagged("a1", "OK", "done")}},
        {"select",
         "* FLAGS (\\Seen \\Deleted)\r\n* 172 EXISTS\r\n* 1 RECENT\r\n"
         "* OK [UIDVALIDITY 3857529045] UIDs valid\r\na2 ok [READ-WRITE] SELECT completed\r\n",
         {untagged("", "FLAGS", "(\\Seen \\Deleted)"), untagged("", "EXISTS", "", 172),
          untagged("", "RECENT", "", 1), untagged("OK", "", "[UIDVALIDITY 3857529045] UIDs valid"),
          tagged("a2", "OK", "[READ-WRITE] SELECT completed")}},
        {"idle with changes",
         "+ idling\r\n* 173 EXISTS\r\n* 4 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Seen))\r\na3 OK IDLE "
         "terminated\r\n",
         {continuation("idling"), untagged("", "EXISTS", "", 173), untagged("", "EXPUNGE", "", 4),
          untagged("", "FETCH", "(FLAGS (\\Seen))", 2), tagged("a3", "OK", "IDLE terminated")}},
        {"literals, one of them empty and one with line breaks",
         "* 1 FETCH (BODY[] {6}\r\nab\r\ncd UID 5 X {0}\r\n)\r\n* LIST () \"/\" {3+}\r\na b\r\n",
         {untagged("", "FETCH", "(BODY[] {6} UID 5 X {0})", 1, {"ab\r\ncd", ""}),
          untagged("", "LIST", "() \"/\" {3+}", std::nullopt, {"a b"})}},
        {"a bare continuation, refusals and a bye",
         "+\r\na4 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n* BYE going away\r\n"
         "a5 BAD unknown command\r\n",
         {continuation(""), tagged("a4", "NO", "[AUTHENTICATIONFAILED] Invalid credentials"),
          untagged("BYE", "", "going away"), tagged("a5", "BAD", "unknown command")}},
        {"line feeds without carriage returns",
         "* 2 EXISTS\na6 OK x\n",
         {untagged("", "EXISTS", "", 2), tagged("a6", "OK", "x")}},
    };
    for (const auto& [name, bytes, want] : table) {
        for (const auto& cuts : splits_of(bytes)) {
            EXPECT_EQ(parse_in_pieces(bytes, cuts), want) << name << ", " << cuts.size() << " cuts";
        }
    }
}

TEST(ImapResponseParser, AnIncompleteResponseWaitsForItsLiteral) {
    response_parser parser;
    parser.feed("* 1 FETCH (BODY[] {10}\r\n12345");
    // Five of the ten announced bytes have come, so there is no response yet, and that is not an
    // error.
    EXPECT_FALSE(parser.next());
    parser.feed("67890)\r\n");
    auto r = parser.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->literals, std::vector<std::string>{"1234567890"});
    EXPECT_EQ(r->text, "(BODY[] {10})");
}

TEST(ImapResponseParser, HostileStreamsBreakTheParserForGood) {
    // Caps small enough for short inputs to cross. Each of the first three rows goes over a single
    // cap, such as 65 bytes without a line end against 64, or a literal of 33 against 32.
    response_parser::limits caps{.max_line = 64, .max_literal = 32, .max_response = 100};
    struct row {
        const char* name;
        std::string bytes;
    };
    // In the row of added-up literals, each literal of 30 and each line is within its own cap, and
    // only 97 bytes arrive. The error has to come from counting the announced third literal before
    // its bytes do. 4294967296 is one more than 32 bits can hold.
    const std::vector<row> table = {
        {"line over the cap without an end", std::string(65, 'x')},
        {"line over the cap", "* OK " + std::string(70, 'y') + "\r\n"},
        {"literal over the cap", "* 1 FETCH (BODY[] {33}\r\n"},
        {"literal size beyond any number", "* 1 FETCH (BODY[] {99999999999999999999}\r\n"},
        {"literals adding up over the response cap", "* 1 FETCH (A {30}\r\n" +
                                                         std::string(30, 'a') + " B {30}\r\n" +
                                                         std::string(30, 'b') + " C {30}\r\n"},
        {"tagged without a status", "a1 MAYBE\r\n"},
        {"not a response", "(hello)\r\n"},
        {"number out of range", "* 4294967296 EXISTS\r\n"},
        {"number without a name", "* 12\r\n"},
    };
    for (const auto& [name, bytes] : table) {
        // A new parser for each row, since one that has thrown stays broken.
        response_parser parser(caps);
        EXPECT_THROW(parser.feed(bytes), parse_error) << name;
        EXPECT_THROW(parser.feed("a1 OK fine\r\n"), parse_error) << name << ": stays broken";
        EXPECT_FALSE(parser.next()) << name;
    }
}

}  // namespace
