// CSS as the engine reads it: what is written back reads as the same tokens,
// whatever comments, escapes, quotes or open brackets the text holds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/html/css_syntax.h"

namespace platform::html::css {
namespace {

std::string describe(const std::vector<token>& tokens) {
    std::string out;
    for (const auto& t : tokens)
        out += std::to_string(static_cast<int>(t.type)) + "[" + t.value + "|" + t.unit + "] ";
    return out;
}

// The written text tokenizes as the tokens it was written from, followed
// only by the brackets it closed (and with a blank between "<" and "/").
void expect_round_trip(const std::string& css) {
    const sheet read(css);
    const auto written = serialize(read, 0, read.tokens.size());
    const auto again = tokenize(written);
    std::size_t j = 0;
    for (std::size_t i = 0; i < read.tokens.size(); ++i, ++j) {
        if (j < again.size() && j > 0 && again[j].type == token_type::whitespace &&
            read.tokens[i].type != token_type::whitespace && again[j - 1].value == "<")
            ++j;
        ASSERT_LT(j, again.size()) << css << " -> " << written;
        const auto& a = read.tokens[i];
        const auto& b = again[j];
        ASSERT_TRUE(a.type == b.type && a.value == b.value && a.unit == b.unit)
            << "token " << i << " of " << css << " -> " << written << "\n"
            << describe(read.tokens) << "\n"
            << describe(again);
    }
    for (; j < again.size(); ++j) {
        const auto type = again[j].type;
        EXPECT_TRUE(type == token_type::close_paren || type == token_type::close_square ||
                    type == token_type::close_curly)
            << css << " -> " << written;
    }
    EXPECT_EQ(written.find("</"), std::string::npos) << css << " -> " << written;
}

TEST(CssSyntaxTest, TokensAreReadAsTheEngineReadsThem) {
    struct Case {
        const char* css;
        std::vector<token_type> types;
        std::vector<std::string> values;
    } cases[] = {
        {"a/**/b", {token_type::ident, token_type::ident}, {"a", "b"}},
        {"\\62 ody", {token_type::ident}, {"body"}},
        {"@\\6b eyframes", {token_type::at_keyword}, {"keyframes"}},
        {"u\\72 l(a{b)", {token_type::url}, {"a{b"}},
        {"url( 'x' )",
         {token_type::function, token_type::whitespace, token_type::string, token_type::whitespace,
          token_type::close_paren},
         {"url", "", "x", "", ""}},
        {"url(a b)", {token_type::bad_url}, {""}},
        {"'a\\'}\n", {token_type::bad_string, token_type::whitespace}, {"a'}", ""}},
        {"\"open", {token_type::string}, {"open"}},
        {"1e3 1e3x 10px -.5% +2", {}, {"1e3", "", "1e3", "", "10", "", "-.5", "", "+2"}},
        {"#1a -->", {token_type::hash, token_type::whitespace, token_type::cdc}, {"1a", "", ""}},
        {"/* { */ p", {token_type::whitespace, token_type::ident}, {"", "p"}},
        {"a\\", {token_type::ident}, {"a\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        const auto tokens = tokenize(c.css);
        ASSERT_EQ(tokens.size(), c.values.size()) << c.css << ": " << describe(tokens);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (!c.types.empty()) EXPECT_EQ(tokens[i].type, c.types[i]) << c.css << " " << i;
            EXPECT_EQ(tokens[i].value, c.values[i]) << c.css << " " << i;
        }
    }
    const sheet blocks("a { b ( c ] } d");
    EXPECT_EQ(blocks.close[2], blocks.tokens.size()) << "the brace closes inside the parenthesis";
    EXPECT_EQ(blocks.close[6], blocks.tokens.size()) << "the parenthesis is left open";
    EXPECT_EQ(blocks.close[10], 10u) << "a square bracket that closes nothing";
    const sheet closed("f(a) [b]");
    EXPECT_EQ(closed.close[0], 2u);
    EXPECT_EQ(closed.close[2], 0u);
    EXPECT_EQ(closed.close[4], 6u);
}

TEST(CssSyntaxTest, WrittenBackItReadsAsTheSameTokens) {
    for (const char* css : {
             "a/**/b",      "a/**/(",       "1/**/e3",    "-/**/-x",
             "#/**/a",      "@/**/a",       "./**/5",     "//**/*",
             "</**/style>", "<\\/style>",   "'</style>'", "a\\<b",
             "10\\65 3",    "10e\\-",       "\\30 x",     "-\\31 x",
             "\\-",         "\"a\\\nb\"",   "url(x\\)y)", "u\\72 l(\"a\")",
             "p{color:red", "a[b='c\\'d']", "\\\n",       "@media(x<600px){a{b:c}}",
             "#-",          "a\\0b",        "\x01x",      "1.5e+3%",
         })
        expect_round_trip(css);
}

// Hostile text of any shape reads, writes back and reads again the same way,
// without deep recursion.
TEST(CssSyntaxTest, AnyTextSurvivesAndDeepNestingNeedsNoDeepStack) {
    const std::string alphabet = "ae0159-+._#@\\/*'\"(){}[]:;,!<>%u rl\n\t\x01\xC3\xA9";
    std::mt19937 random(71);
    for (int round = 0; round < 3000; ++round) {
        std::string css;
        const auto length = random() % 40;
        for (std::size_t i = 0; i < length; ++i) css += alphabet[random() % alphabet.size()];
        expect_round_trip(css);
    }
    for (const char* unit : {"(", "{", "[", "f(", "url(", "/*", "'", "\\", "a{b:c;"}) {
        std::string deep;
        for (int i = 0; i < 200000; ++i) deep += unit;
        expect_round_trip(deep);
    }
}

}  // namespace
}  // namespace platform::html::css
