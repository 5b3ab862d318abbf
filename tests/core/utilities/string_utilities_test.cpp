/*
 * Tests hexadecimal parsing, MD5 digests and the removal of HTML tags, mostly through tables of
 * input and expected output. The tag functions treat the tag as part of a regular expression, so
 * their tests also cover case, line breaks, a broken expression and a very long body.
 */
#include "Core/utilities/string_utilities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(ParseHexInt, Table) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    // 0 is also the answer to bad input, so a caller cannot tell "0" from a failure. One leading
    // plus is accepted; a minus, a 0x prefix, blanks and trailing characters are not. "1A" gives 1
    // * 16 + 10 = 26.
    const Case cases[] = {
        {"1A", 26},
        {"1a", 26},
        {"ffffffffffffffff", UINT64_MAX},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"10000000000000000", 0},     // 2^64: too large
        {"00000000000000000001", 1},  // leading zeros are not overflow
        {"+1A", 26},
        {"-ff", 0},
        {"-0", 0},
        {"0x1A", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"++1", 0},
        {" 1A", 0},
        {"1A ", 0},
        {"1g", 0},
        {"18d4b8c5e1f2a3b0", 0x18d4b8c5e1f2a3b0ULL},  // a Gmail thread id
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_int(c.text), c.value) << '"' << c.text << '"';
}

TEST(Md5Digest, KnownDigests) {
    auto hex = [](const md5_bytes& d) {
        std::string s;
        // Two hex digits and the terminating NUL that snprintf writes.
        char b[3];
        for (auto byte : d) {
            std::snprintf(b, sizeof b, "%02x", byte);
            s += b;
        }
        return s;
    };
    EXPECT_EQ(hex(md5_digest("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5_digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(md5_digest("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
    // Non-ASCII text is digested as its UTF-8 bytes.
    EXPECT_EQ(hex(md5_digest("\xc3\xa9")), hex(md5_digest(std::string("\xc3\xa9"))));
    // A digest that dropped the accent or the high bytes could make these two equal.
    EXPECT_NE(hex(md5_digest("\xc3\xa9")), hex(md5_digest("e")));
}

TEST(CleanTag, RemovesOpeningTagsOnly) {
    struct Case {
        const char* tag;
        const char* html;
        const char* expected;
    };
    // Tags match in any case and may hold attributes or line breaks. A closing tag goes only when
    // the slash is part of the name, as in "/html".
    const Case cases[] = {
        {"title", "<TITLE LANG=\"EN\">Hello</TITLE>", "Hello</TITLE>"},
        {"title", "<title>a</title><title id=2>b</title>", "a</title>b</title>"},
        {"!DOCTYPE", "<!doctype html>\n<html>x</html>", "\n<html>x</html>"},
        {"/html", "<html>x</HTML >", "<html>x"},
        {"meta", "<meta\ncharset=\"utf-8\">body", "body"},
        {"p", "no tags here", "no tags here"},
        {"b", "caf\xc3\xa9 <b>\xe2\x82\xac</b>", "caf\xc3\xa9 \xe2\x82\xac</b>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_tag(c.tag, c.html), c.expected) << c.tag;
}

TEST(CleanTag, BadExpressionLeavesTextUnchanged) {
    // An unclosed group here and an unclosed bracket below: neither compiles, and the text comes
    // back as it was rather than an exception.
    EXPECT_EQ(clean_tag("(", "<(a>x"), "<(a>x");
    EXPECT_EQ(clean_tag_till_closure("[", "<[a>x</[>"), "<[a>x</[>");
}

TEST(CleanTagTillClosure, RemovesElementsWithContentAcrossLinesShortestMatch) {
    struct Case {
        const char* tag;
        const char* html;
        const char* expected;
    };
    // The shortest match matters in the second case: a greedy one would run to the last closing
    // tag and swallow "keep". An element that is never closed stays.
    const Case cases[] = {
        {"style", "a<style type=\"text/css\">\nbody {\n color: red;\n}\n</style>b", "ab"},
        {"style", "<style>x</style>keep<STYLE>y</Style>tail", "keeptail"},
        {"script", "<script>1</script>\n<p>text</p>\n<script src=x>\n2\n</script>",
         "\n<p>text</p>\n"},
        {"style", "<style></style>empty stays",
         "<style></style>empty stays"},  // .+? needs one character
        {"style", "<style>unclosed", "<style>unclosed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_tag_till_closure(c.tag, c.html), c.expected) << c.html;
}

TEST(CleanTagTillClosure, LongBodyDoesNotExhaustTheStack) {
    // A matcher that recurses for each character would need two million frames here.
    std::string body = "<style>" + std::string(2'000'000, 'x') + "</style>end";
    EXPECT_EQ(clean_tag_till_closure("style", body), "end");
}
