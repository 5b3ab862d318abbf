/*
 * Checks how address headers become stored address rows, how those rows are keyed and shown, and
 * how date headers are read. Most checks are tables of input and expected result. The parsing
 * tests run inside write transactions on the fixture's store, because looking up an address may
 * insert a row. Rows are shared by a key made of address and name, so what one call creates
 * decides what later calls return. The date formatter also keeps state from one call to the next.
 */
#include "content/address_utility.h"

#include <gtest/gtest.h>

#include <chrono>

#include "content/rfc822_date_formatter.h"
#include "tests/support/mail_fixture.h"

TEST(AddressUtility, UniqueAddressIdTrimsBlanksAndLowerCases) {
    // The key is the address, an underscore and the name, both trimmed and lower-cased. Trimming
    // covers tabs and no-break spaces, lower-casing reaches beyond ASCII, and quotes are kept.
    const struct {
        const char *mail, *name, *key;
    } cases[] = {
        {"Ann@Example.com", "Ann Lee", "ann@example.com_ann lee"},
        {" \tann@example.com\u00A0", "  ANN LEE ", "ann@example.com_ann lee"},
        {"ann@example.com", "\"Ann\"", "ann@example.com_\"ann\""},
        {"ann@example.com", "", "ann@example.com_"},
        {"ann@example.com\n", "Ann", "ann@example.com\n_ann"},  // line breaks stay
        {"\u00C9MILE@example.com", "\u00C9mile", "\u00E9mile@example.com_\u00E9mile"},
    };
    for (auto& c : cases)
        EXPECT_EQ(VKOAddressUtility::unique_address_id(c.mail, c.name), c.key) << c.mail;
}

namespace {

using kova_test::MailStoreTest;
using platform::entity::transaction;

// The last name is optional because unset and empty differ. A quoted name goes whole into the
// first name and leaves the last unset, while a header without a name gives empty text for both.
struct expected_address {
    std::string mail, full, first;
    std::optional<std::string> last;
};

class AddressParsingTest : public MailStoreTest {};

TEST_F(AddressParsingTest, HeaderValuesGiveTheirAddressRows) {
    // An unquoted name is split at its first space: "Mary Ann Smith" gives "Mary" and "Ann Smith",
    // and a single word counts as the last name. A comma separates addresses only outside quotes
    // and comments. Space between two adjacent encoded words is dropped, so the one in "René Roy"
    // comes from the underscore in the second word.
    const struct {
        const char* label;
        std::string value;
        std::vector<expected_address> rows;
    } cases[] = {
        {"name and address",
         "Ann Lee <Ann@Example.COM>",
         {{"ann@example.com", "Ann Lee", "Ann", "Lee"}}},
        {"quoted name with a comma",
         "\"Lee, Ann\" <ann@x.org>, bob@x.org",
         {{"ann@x.org", "Lee, Ann", "Lee, Ann", std::nullopt}, {"bob@x.org", "", "", ""}}},
        {"three words",
         "Mary Ann Smith <m@x.org>",
         {{"m@x.org", "Mary Ann Smith", "Mary", "Ann Smith"}}},
        {"one word", "Cher <c@x.org>", {{"c@x.org", "Cher", "", "Cher"}}},
        {"only brackets", "<solo@x.org>", {{"solo@x.org", "", "", ""}}},
        {"group",
         "Team: a@x.org, B <b@x.org>;",
         {{"a@x.org", "", "", ""}, {"b@x.org", "B", "", "B"}}},
        {"empty group", "undisclosed-recipients:;", {}},
        {"comment as name", "c@x.org (Carol Day)", {{"c@x.org", "Carol Day", "Carol", "Day"}}},
        {"comment after brackets", "Dan <d@x.org> (work)", {{"d@x.org", "Dan", "", "Dan"}}},
        {"comma inside a comment",
         "e@x.org (Eve, admin), f@x.org",
         {{"e@x.org", "Eve, admin", "Eve,", "admin"}, {"f@x.org", "", "", ""}}},
        {"trailing comma", "g@x.org,", {{"g@x.org", "", "", ""}}},
        {"empty brackets skipped", "<>, h@x.org", {{"h@x.org", "", "", ""}}},
        {"encoded name",
         "=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <j@x.org>",
         {{"j@x.org", "J\u00fcrgen M\u00fcller", "J\u00fcrgen", "M\u00fcller"}}},
        {"encoded name split in two words",
         "=?iso-8859-1?Q?Ren=E9?= =?iso-8859-1?Q?_Roy?= <r@x.org>",
         {{"r@x.org", "Ren\u00e9 Roy", "Ren\u00e9", "Roy"}}},
        {"text after the bracket stays", "Kim <k@x.org>x", {{"k@x.orgx", "Kim", "", "Kim"}}},
        {"blank value", " \t ", {}},
        {"folded value", "Lou\r\n <l@x.org>", {{"l@x.org", "Lou", "", "Lou"}}},
        {"quoted-pairs in a quoted name",
         "\"Dupont, Ren\u00e9 \\\"Boss\\\"\" <rene@example.fr>, bob@x.org",
         {{"rene@example.fr", "Dupont, Ren\u00e9 \"Boss\"", "Dupont, Ren\u00e9 \"Boss\"",
           std::nullopt},
          {"bob@x.org", "", "", ""}}},
        {"an escaped backslash",
         "\"Ann \\\\ Lee\" <a@x.org>",
         {{"a@x.org", "Ann \\ Lee", "Ann \\ Lee", std::nullopt}}},
        {"quoted and encoded words",
         "\"Dupont,\" =?iso-8859-1?b?UmVu6Q==?= \"\\\"Boss\\\"\" <r@example.fr>",
         {{"r@example.fr", "Dupont, Ren\u00e9 \"Boss\"", "Dupont, Ren\u00e9 \"Boss\"",
           std::nullopt}}},
    };
    write([&](transaction& tx) {
        for (const auto& c : cases) {
            auto rows = VKOAddressUtility::parse_address_list(c.value, tx);
            // The rows are indexed together below, so a differing count must stop here. ASSERT
            // returns from the lambda only, which skips the remaining cases.
            ASSERT_EQ(rows.size(), c.rows.size()) << c.label;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(rows[i]->mail(), c.rows[i].mail) << c.label;
                EXPECT_EQ(rows[i]->fullName(), c.rows[i].full) << c.label;
                EXPECT_EQ(rows[i]->firstName(), c.rows[i].first) << c.label;
                EXPECT_EQ(rows[i]->lastName(), c.rows[i].last) << c.label;
                EXPECT_EQ(rows[i]->addressType(), 0) << c.label;
            }
        }
    });
}

TEST_F(AddressParsingTest, OnePairOneRow) {
    write([&](transaction& tx) {
        auto first = VKOAddressUtility::parse_address("Ann Lee <ann@x.org>", tx);
        EXPECT_EQ(VKOAddressUtility::parse_address("  ann lee  <ANN@x.org>", tx), first);
        // The same address under another name has another key and gets a second row.
        EXPECT_NE(VKOAddressUtility::parse_address("Annie <ann@x.org>", tx), first);
        // The key keeps the quotes: the quoted name is another row, same full name.
        auto quoted = VKOAddressUtility::parse_address("\"Ann Lee\" <ann@x.org>", tx);
        EXPECT_NE(quoted, first);
        EXPECT_EQ(quoted->fullName(), "Ann Lee");
        // Without an address the result is null and nothing is inserted, even when a name is given
        // as in the next call. That leaves three rows: Ann Lee, Annie and the quoted name.
        EXPECT_FALSE(VKOAddressUtility::parse_address("<>", tx));
        EXPECT_FALSE(VKOAddressUtility::find_or_create_address(" ", "x", tx));
        EXPECT_EQ(tx.count<VKOAddress>(), 3);
    });
    write([&](transaction& tx) {
        // A later transaction finds the row and leaves it as it was.
        auto again = VKOAddressUtility::find_or_create_address("ann@x.org", "ANN LEE", tx);
        // The spelling "ANN LEE" finds the row by its key but does not overwrite the stored name.
        EXPECT_EQ(again->fullName(), "Ann Lee");
        EXPECT_EQ(tx.count<VKOAddress>(), 3);
    });
}

TEST_F(AddressParsingTest, DisplayNames) {
    write([&](transaction& tx) {
        auto blank = VKOAddressUtility::find_or_create_address("b@x.org", "", tx);
        // Set on the row directly, to show that a name made only of blanks counts as missing and
        // the address is shown.
        blank->set_fullName("  ");
        auto named = VKOAddressUtility::find_or_create_address("n@x.org", "A <&> B", tx);
        // Has neither name nor address, which leaves "Unknown" as the last resort. A null row
        // gives empty text.
        auto empty = tx.insert<VKOAddress>();
        EXPECT_EQ(VKOAddressUtility::display_name(nullptr, true), "");
        EXPECT_EQ(VKOAddressUtility::display_name(blank.get(), false), "b@x.org");
        // With true the name is escaped for HTML.
        EXPECT_EQ(VKOAddressUtility::display_name(named.get(), true), "A &lt;&amp;&gt; B");
        EXPECT_EQ(VKOAddressUtility::display_name(empty.get(), false), "Unknown");

        auto m = tx.insert<VKOMessage>();
        m->set_from(named);
        m->add_to(blank);
        // The sender is set on the message, yet asking for the from type gives an empty list.
        // message_addresses is the call that includes it, ahead of the recipients.
        EXPECT_TRUE(VKOAddressUtility::addresses_of_type(*m, recipient_type::from).empty());
        EXPECT_EQ(VKOAddressUtility::addresses_of_type(*m, recipient_type::to),
                  VKOAddressList{blank});
        EXPECT_EQ(VKOMessageUtility::message_addresses(*m, true), (VKOAddressList{named, blank}));
    });
}

TEST(DateHeaders, FixedPatternsInAnyCaseAndZone) {
    using namespace std::chrono;
    // Builds a UTC time point from calendar fields. The expected values are in UTC: 10:00 at +0100
    // is 09:00, and 10:00 EST is 15:00. A text without a zone is read as UTC.
    auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
        return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
    };
    const struct {
        const char* text;
        std::optional<platform::entity::date> date;
    } cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 GMT", at(2024, 1, 1, 10, 0, 0)},
        {"mon, 1 jan 2024 10:00:00 gmt", at(2024, 1, 1, 10, 0, 0)},
        {"1 Jan 2024 10:00", at(2024, 1, 1, 10, 0, 0)},
        {"Tue, 2 Jan 2024 10:00:00 +0100 (CET)", at(2024, 1, 2, 9, 0, 0)},
        {"Mon, 1 Jan 2024 10:00:00 -0800", at(2024, 1, 1, 18, 0, 0)},
        {"Mon, 1 Jan 2024 10:00 EST", at(2024, 1, 1, 15, 0, 0)},
        {"Mon, 1 Jan 2024 10:00:30", at(2024, 1, 1, 10, 0, 30)},
        // After a pattern without seconds or zone, a fuller text is not cut short.
        {"1 Jan 2024 10:00:00 +0500", at(2024, 1, 1, 5, 0, 0)},
        {"not a date", std::nullopt},
        {"", std::nullopt},
    };
    // One formatter serves all rows because it remembers the pattern that matched last, so their
    // order matters. The +0500 row follows texts without a zone: stopping at a shorter pattern
    // would give 10:00, not 05:00.
    RFC822DateFormatter formatter;
    for (const auto& c : cases) EXPECT_EQ(formatter.parse_date(c.text), c.date) << c.text;
    // This is the pattern of the +0500 row. The two texts after it fail to parse and leave the
    // remembered pattern alone.
    EXPECT_EQ(formatter.last_used_date_format(), "d MMM yyyy HH:mm:ss zzz");
}

}  // namespace
