/*
 * Checks the conversions between C++ values and property list XML. Text is first tested for
 * characters the file can hold, then arbitrary std::any values are reduced to a small set of
 * canonical types, and finally a dictionary of those types is written as XML and read back. The
 * steps build on each other: the round trip starts from canonical types only, which is the form
 * the middle step produces. Input that cannot be represented gives an empty result at each reading
 * or converting step instead of an exception.
 */
#include "Core/preferences/preference_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(PreferenceValue, PlistTextTable) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The NUL case passes its length, 3 + 1 + 6 = 10, because a plain literal would end at the NUL
    // and look valid. DEL is refused although XML 1.0 would allow it. The last rows are
    // well-formed byte patterns with forbidden meanings: c0 af encodes "/" in two bytes where one
    // is enough, ed a0 80 is U+D800, and f4 90 80 80 is U+110000, one past the last code point.
    const Case cases[] = {
        {"", true},
        {"pref_selected_accont", true},
        {"tab\tline\nreturn\r", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", true},
        {std::string("nul\0inside", 10), false},
        {"bell\x07", false},
        {"del\x7f", false},
        {"\xff", false},              // not UTF-8
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong '/'
        {"\xed\xa0\x80", false},      // surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plist_text(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(PreferenceValue, CanonicalTypes) {
    // Taking std::any by const reference lets each call pass a bare value; a string literal
    // arrives as const char*, which is a case of its own.
    auto canon = [](const std::any& v) { return canonical_preference_value(v); };
    EXPECT_EQ(std::any_cast<std::int64_t>(*canon(1)), 1);
    EXPECT_EQ(std::any_cast<std::int64_t>(*canon(short{-3})), -3);
    EXPECT_EQ(std::any_cast<std::int64_t>(*canon(7u)), 7);
    // The largest int64 held in an unsigned type still fits and is accepted; the unsigned maximum
    // further down does not and is refused rather than wrapped to -1.
    EXPECT_EQ(std::any_cast<std::int64_t>(
                  *canon(std::uint64_t{std::numeric_limits<std::int64_t>::max()})),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(canon(std::numeric_limits<std::uint64_t>::max()));
    // 1.5 is exact both as float and as double, so widening it leaves nothing to round.
    EXPECT_EQ(std::any_cast<double>(*canon(1.5f)), 1.5);
    EXPECT_EQ(std::any_cast<bool>(*canon(true)), true);
    EXPECT_EQ(std::any_cast<std::string>(*canon("text")), "text");
    EXPECT_EQ(std::any_cast<std::string>(*canon(std::string_view("view"))), "view");
    EXPECT_FALSE(canon(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(canon(std::any()));
    struct opaque {};
    EXPECT_FALSE(canon(opaque{}));
    // One bad element makes the whole container fail; it is not left out silently.
    EXPECT_FALSE(canon(preference_array{1, opaque{}}));
    EXPECT_FALSE(canon(preference_dict{{"ok", 1}, {"bad", std::string("\x01")}}));
    const auto nested = canon(preference_array{1, "a", preference_dict{{"k", 2u}}});
    ASSERT_TRUE(nested);
    // Refers into nested, which has to stay alive while arr is used.
    const auto& arr = std::any_cast<const preference_array&>(*nested);
    EXPECT_EQ(std::any_cast<std::string>(arr[1]), "a");
    // The unsigned 2 sits two levels deep and still comes out as int64, so conversion goes down
    // through arrays and dictionaries.
    EXPECT_EQ(std::any_cast<std::int64_t>(std::any_cast<const preference_dict&>(arr[2]).at("k")),
              2);
}

TEST(PreferenceValue, EveryCanonicalTypeSurvivesTheXmlFile) {
    // The entries are picked for what a text format tends to lose. 0.1 has no exact binary form,
    // so enough digits must be written to read back the same double. The markup string already
    // contains "&amp;", which must be escaped once more or it would return as "&". The integers
    // include both ends of the int64 range.
    const preference_dict written{
        {"int", std::int64_t{42}},
        {"negative", std::int64_t{-5}},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"real", 0.1},
        {"yes", true},
        {"no", false},
        {"empty", std::string()},
        {"markup", std::string("<b>&amp;</b> \"q\" 'a'")},
        {"unicode", std::string("caf\xc3\xa9\n\xf0\x9f\x93\xa7")},
        {"data", preference_data_bytes{0, 1, 0xff}},
        {"array", preference_array{std::int64_t{1}, std::string("two")}},
        {"dict", preference_dict{{"inner", std::int64_t{3}}}},
        {"key <&>", std::string("x")},
    };
    const std::string xml = to_plist_xml(written);
    ASSERT_EQ(xml.rfind("<?xml", 0), 0u);
    const auto read = dict_from_plist_data(xml);
    ASSERT_TRUE(read);
    // An equal size plus a successful at() for each key means that nothing was dropped, added or
    // renamed; at() throws when a key is absent.
    ASSERT_EQ(read->size(), written.size());
    EXPECT_EQ(std::any_cast<std::int64_t>(read->at("int")), 42);
    EXPECT_EQ(std::any_cast<std::int64_t>(read->at("negative")), -5);
    EXPECT_EQ(std::any_cast<std::int64_t>(read->at("min")),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::any_cast<std::int64_t>(read->at("max")),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(std::any_cast<double>(read->at("real")), 0.1);
    // Asking for bool, not int64, checks that true and false keep their own type in the file.
    EXPECT_EQ(std::any_cast<bool>(read->at("yes")), true);
    EXPECT_EQ(std::any_cast<bool>(read->at("no")), false);
    EXPECT_EQ(std::any_cast<std::string>(read->at("empty")), "");
    EXPECT_EQ(std::any_cast<std::string>(read->at("markup")), "<b>&amp;</b> \"q\" 'a'");
    EXPECT_EQ(std::any_cast<std::string>(read->at("unicode")), "caf\xc3\xa9\n\xf0\x9f\x93\xa7");
    EXPECT_EQ(std::any_cast<preference_data_bytes>(read->at("data")),
              (preference_data_bytes{0, 1, 0xff}));
    const auto& arr = std::any_cast<const preference_array&>(read->at("array"));
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(arr[1]), "two");
    EXPECT_EQ(std::any_cast<std::int64_t>(
                  std::any_cast<const preference_dict&>(read->at("dict")).at("inner")),
              3);
    EXPECT_EQ(std::any_cast<std::string>(read->at("key <&>")), "x");
}

// Even a valid document gives nothing when its root is an array, since callers look values up by
// key. The last input breaks off inside a key and must not yield a partial dictionary.
TEST(PreferenceValue, NonDictionaryDocumentsGiveNothing) {
    EXPECT_FALSE(dict_from_plist_data(""));
    EXPECT_FALSE(dict_from_plist_data("garbage"));
    EXPECT_FALSE(
        dict_from_plist_data("<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                             "<integer>1</integer></array></plist>"));
    EXPECT_FALSE(
        dict_from_plist_data("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a"));
}
