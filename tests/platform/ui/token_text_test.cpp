#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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
        // One separator kind per text: the comma wins, the semicolon stays.
        {"a@x.com, b@y.com;c@z.com", {{"", "a@x.com"}, {"", "b@y.com;c@z.com"}}},
        {"   \t ", {}},
        {" , ,a@x.com", {{"", "a@x.com"}}},
        {"bob", {{"", "bob"}}},
        {"Ann <x@y> <Real@Z.org>", {{"Ann", "real@z.org"}}},
        {"\"Smith, John\" <js@x.com>", {{"Smith, John", "js@x.com"}}},
        {"\"Doe; Jane\" <jd@x.com>, b@y.com", {{"Doe; Jane", "jd@x.com"}, {"", "b@y.com"}}},
        {"a@x.com\rb@y.com", {{"", "a@x.com"}, {"", "b@y.com"}}},
        {"Eve\x01Line\nTwo <e@x.com>", {{"", "eve line"}, {"Two", "e@x.com"}}},
        {"Mal\x7f <m@x.com>", {{"Mal", "m@x.com"}}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(platform::split_recipients(r.text), r.want) << r.text;
    }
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

TEST(TokenText, EditingStringReadsBack) {
    for (const token_entry& e : std::vector<token_entry>{{"", "a@x.com"},
                                                         {"Ann Lee", "ann@x.com"},
                                                         {"Smith, John", "js@x"},
                                                         {"Say \"hi\" <now>", "s@x"}}) {
        auto back = platform::split_recipients(platform::editing_string(e));
        ASSERT_EQ(back.size(), 1u) << platform::editing_string(e);
        EXPECT_EQ(back[0].mail, e.mail);
        if (e.name.find('"') == std::string::npos && e.name.find('<') == std::string::npos) {
            EXPECT_EQ(back[0].name, e.name);
        }
    }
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
