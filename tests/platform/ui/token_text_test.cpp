#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/text/mail_address.h"
#include "platform/ui/token_text.h"

namespace platform {
// Readable failures: the name and the mail.
void PrintTo(const token_entry& e, std::ostream* os) {
    *os << "{" << e.name << " | " << e.mail << "}";
}
}  // namespace platform

namespace {

using platform::token_element;
using platform::token_entry;
using kind = token_element::kind;

TEST(TokenText, SplitsCommittedText) {
    struct row {
        std::string text;
        std::vector<token_entry> want;
    };
    const std::vector<row> rows{
        {"John Smith <John@Example.COM>", {{"John Smith", "john@example.com"}}},
        {"a@x.com, b@y.com", {{"", "a@x.com"}, {"", "b@y.com"}}},
        {"a@x.com;b@y.com", {{"", "a@x.com"}, {"", "b@y.com"}}},
        // Every separator outside quotes and angle brackets counts, mixed.
        {"a@x.com, b@y.com;c@z.com", {{"", "a@x.com"}, {"", "b@y.com"}, {"", "c@z.com"}}},
        {"\"Doe, Jane\" <jane@doe.org>; \"Roe; Rick\" <rick@roe.io>, Bob <bob@b.com>",
         {{"Doe, Jane", "jane@doe.org"}, {"Roe; Rick", "rick@roe.io"}, {"Bob", "bob@b.com"}}},
        {"alice@example.org\nbob@example.net\r\ncarol@example.com\tdan@example.com",
         {{"", "alice@example.org"},
          {"", "bob@example.net"},
          {"", "carol@example.com"},
          {"", "dan@example.com"}}},
        {"Odd <a,b@x.com>; \"Q <q@x>\" <q@y.com>", {{"Odd", "a,b@x.com"}, {"Q <q@x>", "q@y.com"}}},
        // Two addresses in one entry are two entries, never one merged.
        {"Ann <a@x.com> Bob <b@y.com>", {{"Ann", "a@x.com"}, {"Bob", "b@y.com"}}},
        {"<a@x.com><b@y.com>", {{"", "a@x.com"}, {"", "b@y.com"}}},
        // What nothing closes separates nothing.
        {"\"Doe, a@x.com, b@y.com", {{"\"Doe", "a@x.com"}, {"", "b@y.com"}}},
        {"Eve <eve@x.com, b@y.com", {{"Eve", "eve@x.com"}, {"", "b@y.com"}}},
        {"   \t ", {}},
        {" , ,a@x.com", {{"", "a@x.com"}}},
        {"bob", {{"", "bob"}}},
        {"Ann <x@y> <Real@Z.org>", {{"Ann", "x@y"}, {"", "real@z.org"}}},
        {"\"Smith, John\" <js@x.com>", {{"Smith, John", "js@x.com"}}},
        {"\"Doe; Jane\" <jd@x.com>, b@y.com", {{"Doe; Jane", "jd@x.com"}, {"", "b@y.com"}}},
        {"a@x.com\rb@y.com", {{"", "a@x.com"}, {"", "b@y.com"}}},
        {"Eve\x01Line@x\nTwo <e@x.com>", {{"", "eve line@x"}, {"Two", "e@x.com"}}},
        {"Mal\x7f <m@x.com>", {{"Mal", "m@x.com"}}},
        // A piece with no address before one is its name, the separator
        // between them kept: "Last, First" and a spreadsheet's two cells.
        {"Doe, John <john@x.org>; Roe, Rick <rick@y.org>",
         {{"Doe, John", "john@x.org"}, {"Roe, Rick", "rick@y.org"}}},
        {"Alice Smith\talice@example.org\nBob Jones\tbob@example.net\n",
         {{"Alice Smith", "alice@example.org"}, {"Bob Jones", "bob@example.net"}}},
        {"Alice Smith, alice@example.org, Bob Jones, bob@example.net, ",
         {{"Alice Smith", "alice@example.org"}, {"Bob Jones", "bob@example.net"}}},
        {"\"Doe, John\", <j@x.org>", {{"Doe, John", "j@x.org"}}},
        {"Doe\tJohn <j@x.org>", {{"Doe John", "j@x.org"}}},
        // Only the piece right before joins; what is not an address then
        // stays a token of its own.
        {"bob, carol, Doe, John <j@x.org>", {{"", "bob"}, {"", "carol"}, {"Doe, John", "j@x.org"}}},
        {"bob, Ann <a@x.com> <b@y.com>", {{"bob, Ann", "a@x.com"}, {"", "b@y.com"}}},
        // Nothing joins what is not an address.
        {"Doe, John", {{"", "doe"}, {"", "john"}}},
        {"Doe, John <john>", {{"", "doe"}, {"John", "john"}}},
        {"a@x.com, b@y.com", {{"", "a@x.com"}, {"", "b@y.com"}}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(platform::split_recipients(r.text), r.want) << r.text;
    }
}

TEST(TokenText, WhatIsAMailAddress) {
    const std::pair<const char*, bool> rows[] = {
        {"a@x.org", true},
        {"ann.lee+tag@mail.x.org", true},
        {"r\u00e9my@caf\u00e9.fr", true},
        {"root@localhost", true},
        {"doe", false},
        {"", false},
        {"@x.org", false},
        {"a@", false},
        {"a@b@c.org", false},
        {"ann lee@x.org", false},
        {"a@x.org,", false},
        {"a;b@x.org", false},
        {"<a@x.org>", false},
        {"\"a\"@x.org", false},
        {"a@.x.org", false},
        {"a@x.org.", false},
        {"a@x..org", false},
        {"a\t@x.org", false},
        {"a@x\x7f.org", false},
        {"a(b)@x.org", false},
    };
    for (const auto& [mail, valid] : rows)
        EXPECT_EQ(platform::is_mail_address(mail), valid) << mail;
}

TEST(TokenText, NoEntryCarriesAControlCharacter) {
    for (const char* text :
         {"Eve\r\n <e@x.com>", "a\tb <c@d>", "x\u2028y <z@w>", "Al\x1b[31m <a@b>"}) {
        auto entry = platform::parse_recipient(text);
        ASSERT_TRUE(entry) << text;
        for (const std::string* s : {&entry->name, &entry->mail}) {
            for (unsigned char c : *s) EXPECT_GE(c, 0x20) << text;
            EXPECT_EQ(s->find("\u2028"), std::string::npos);
        }
    }
}

// Tokens copied as their editing strings, joined as the field copies them,
// paste back as the same tokens.
TEST(TokenText, EditingStringsReadBackAsTheSameEntries) {
    const std::vector<token_entry> entries{
        {"", "a@x.com"},      {"Ann Lee", "ann@x.com"},    {"Lee, Ann", "ann@lee.org"},
        {"Roe; Rick", "r@x"}, {"Say \"hi\" <now>", "s@x"}, {"A <b> c", "c@x"}};
    std::string copied;
    for (const auto& e : entries)
        copied += (copied.empty() ? "" : ", ") + platform::editing_string(e);
    auto back = platform::split_recipients(copied);
    ASSERT_EQ(back.size(), entries.size()) << copied;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string name = entries[i].name;
        std::erase(name, '"');  // a quote mark cannot stand inside a quoted name
        EXPECT_EQ(back[i], (token_entry{name, entries[i].mail})) << copied;
    }
}

TEST(TokenText, InsertedLineEndsSeparateAndOtherControlsBlank) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"alice@example.org\nbob@example.net\r\ncarol@example.com",
         "alice@example.org, bob@example.net, carol@example.com"},
        {"Ann\tann@x.com\n", "Ann, ann@x.com, "},
        {"x\u2028y\u2029\vz", "x, y, z"},
        {"\"Doe,\nJane\" <j@d.org>\x1b", "\"Doe, Jane\" <j@d.org> "},
        {"plain <p@x.com>", "plain <p@x.com>"},
    };
    for (const auto& [typed, shown] : rows) {
        EXPECT_EQ(platform::separate_entries(typed), shown) << typed;
        EXPECT_EQ(platform::separate_entries(shown), shown) << "cleaning twice changes nothing";
    }
    EXPECT_EQ(platform::split_recipients(platform::separate_entries(rows[0].first)).size(), 3u);
}

TEST(TokenText, CursorWalk) {
    const token_element t{kind::token, ""};
    const token_element abc{kind::text, "abc"};
    const token_element wide{kind::text, "żó"};
    const token_element other{kind::other, ""};
    struct row {
        std::vector<token_element> list;
        std::size_t cursor;
        std::size_t index;
        std::optional<std::string> text;
    };
    const std::vector<row> rows{
        {{}, 5, 0, std::nullopt},
        {{abc}, 3, 0, "abc"},
        {{t}, 9, 0, std::nullopt},
        {{t, t}, 0, 0, std::nullopt},
        {{t, t}, 1, 0, std::nullopt},
        {{t, t}, 2, 1, std::nullopt},
        // Past the last finished token: no element, no text.
        {{t, t}, 3, 2, std::nullopt},
        {{t, abc}, 2, 1, "abc"},
        {{t, abc}, 4, 1, "abc"},
        {{t, abc, t}, 5, 2, std::nullopt},
        {{t, wide}, 3, 1, "żó"},
        {{t, wide}, 4, 2, std::nullopt},
        {{other, abc}, 1, 1, "abc"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(platform::token_index_at_cursor(r.list, r.cursor), r.index) << "row " << i;
        EXPECT_EQ(platform::text_at_cursor(r.list, r.cursor), r.text) << "row " << i;
    }
}

TEST(TokenText, RowHeight) {
    struct row {
        double measured, min, max, content, height;
    };
    const std::vector<row> rows{
        {0, 34, 70, 34, 34},     // empty content: the minimum
        {17, 34, 70, 34, 34},    // +11 still below the minimum
        {30, 34, 70, 41, 41},    // one line: measured + 11
        {120, 34, 70, 131, 70},  // taller than the maximum: the field scrolls
    };
    for (const auto& r : rows) {
        auto h = platform::row_height_for(r.measured, r.min, r.max);
        EXPECT_EQ(h.content, r.content) << r.measured;
        EXPECT_EQ(h.row, r.height) << r.measured;
    }
}

}  // namespace
