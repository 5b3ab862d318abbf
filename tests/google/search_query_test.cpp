// The search text: what Gmail receives and which word the suggestions complete.
#include <gtest/gtest.h>

#include "google/search_query.h"

namespace kova_test {
namespace {

// Flattens the lemma list into one line so that a whole tokenizer result compares with a single
// string. A missing key or value prints as "?", which keeps it apart from an empty one: "from:"
// must give "G[from=]", not "G[from=?]".
std::string describe(const std::vector<VKOSearchLemma>& lemmas) {
    std::string out;
    for (const auto& l : lemmas) {
        if (!out.empty()) out += " | ";
        switch (l.type) {
            case lemma_type::generic:
                out += "G[" + l.key.value_or("?") + "=" + l.value.value_or("?") + "]";
                break;
            case lemma_type::text:
                out += "T[" + l.value.value_or("?") + "]";
                break;
            case lemma_type::and_:
                out += "AND";
                break;
            case lemma_type::or_:
                out += "OR";
                break;
        }
    }
    return out;
}

// One query with its expected token list and expected last word; nullopt in last_text means there
// is no word to complete.
struct query_case {
    const char* name;
    std::optional<std::string> query;
    const char* tokens;
    std::optional<std::string> last_text;
};

TEST(SearchQuery, TokensAndTheLastFreeWord) {
    // Only a text lemma in last place counts as the last word: "bob to:" ends in an operator, so
    // the result is nullopt and not "bob". The row "a!~!b" comes out as one lemma with a blank,
    // because that character sequence turns into a space after the splitting.
    const query_case cases[] = {
        {"absent", std::nullopt, "", std::nullopt},
        {"empty", "", "", std::nullopt},
        {"blanks", "   ", "", std::nullopt},
        {"operator with blank", "From: Bob", "G[from=bob]", std::nullopt},
        {"inner colons dropped", "a:b:c", "G[a=c]", std::nullopt},
        {"empty value", "from:", "G[from=]", std::nullopt},
        {"empty key", ":bob", "G[=bob]", std::nullopt},
        {"two words", "bob smith", "T[bob] | T[smith]", "smith"},
        {"phrase", "\"Bob Smith\"", "T[bob smith]", "bob smith"},
        {"phrase twice", "\"Bob Smith\" \"Bob Smith\"", "T[bob smith] | T[bob smith]", "bob smith"},
        {"or between", "alice or bob", "T[alice] | OR | T[bob]", "bob"},
        {"trailing OR", "alice OR", "T[alice] | OR", std::nullopt},
        {"And", "x And y", "T[x] | AND | T[y]", "y"},
        {"operator last", "to:bob", "G[to=bob]", std::nullopt},
        {"operator after word", "bob to:", "T[bob] | G[to=]", std::nullopt},
        {"unpaired quote", "a \"b c", "T[a] | T[\"b] | T[c]", "c"},
        {"empty pair then phrase", "\"\" x \"y\"", "T[\"\"] | T[x] | T[y]", "y"},
        {"curly quotes", "\u201CHello World\u201D", "T[\u201Chello] | T[world\"]", "world\""},
        {"literal marker", "a!~!b", "T[a b]", "a b"},
        {"line breaks and tabs", "a\nb\r\tc", "T[a] | T[b] | T[c]", "c"},
        {"non-ASCII lower-cased", "ÉCOLE Straße", "T[école] | T[straße]", "straße"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(VKOSearchUtility::tokenize(c.query)), c.tokens);
        VKOSearchInfo info;
        info.search_string = c.query;
        EXPECT_EQ(VKOSearchUtility::last_text_lemma(info), c.last_text);
    }
}

TEST(SearchQuery, NormalisingKeepsTheTextGmailReceives) {
    // One blank after a colon goes, not the whole run: "from:  bob" keeps its second blank. The
    // closing curly quote becomes a straight one while the opening one stays, so such a pair does
    // not form a phrase.
    const std::pair<std::string, std::string> cases[] = {
        {"From: Bob", "From:Bob"}, {"from:  bob", "from: bob"}, {"a : b", "a:b"},
        {"in: Work", "in:Work"},   {"a\nb\rc\td", "a b c d"},   {"\u201Cx\u201D", "\u201Cx\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(VKOSearchUtility::normalize_text(in), out) << in;
    EXPECT_EQ(VKOSearchUtility::normalize_query(std::optional<std::string>{}), std::nullopt);
}

TEST(SearchQuery, ASuggestionSearchReadsItsOwnText) {
    VKOSearchInfo info;
    // Both texts are set so that the flag alone decides which is read. After the reset the result
    // is nullopt: "ann" is not used as a fallback.
    info.search_string = "ann";
    info.suggestion_search_string = "subject:hello world";
    info.suggestion = true;
    EXPECT_EQ(VKOSearchUtility::last_text_lemma(info), "world");
    info.suggestion_search_string.reset();
    EXPECT_EQ(VKOSearchUtility::last_text_lemma(info), std::nullopt);
}

TEST(SearchQuery, PhrasesPairFromTheLeft) {
    using v = std::vector<std::string>;
    // Quotes pair strictly left to right. In the third case the first two quotes enclose nothing
    // and yield no phrase, and the next two enclose "z". An unclosed quote runs to the end of the
    // text.
    EXPECT_EQ(VKOSearchUtility::quoted_phrases("\"a b\" c \"d\""), (v{"a b", "d"}));
    EXPECT_EQ(VKOSearchUtility::quoted_phrases("x \"open"), (v{"open"}));
    EXPECT_EQ(VKOSearchUtility::quoted_phrases("\"\"\"z\""), (v{"z"}));
    EXPECT_EQ(VKOSearchUtility::quoted_phrases("none"), v{});
}

}  // namespace
}  // namespace kova_test
