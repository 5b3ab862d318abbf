// The address-book import, the hourly limit and the user's Sync, against an
// address book in memory and a wall clock moved by hand.
#include <gtest/gtest.h>

#include "people/contact_system_operations.h"
#include "tests/people/people_fixture.h"
#include "tests/support/shared_log.h"

namespace {

using kova_test::PeopleTest;
using platform::entity::transaction;
using namespace std::chrono_literals;

// The number is the count of seconds from 1970 to noon UTC on 31 January 2024, so the two
// directions are checked against a fixed pair and not only against each other.
TEST(ContactImportDate, Iso8601TextRoundTripsAndRefusesOtherText) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'706'702'400));
    EXPECT_EQ(iso8601_utc(t), "2024-01-31T12:00:00Z");
    EXPECT_EQ(parse_iso8601_utc("2024-01-31T12:00:00Z"), t);
    // Each text fails for its own reason: nothing to read, no date, a date without a time, a day
    // February does not have, text after a complete date, and an offset in place of the Z. The
    // answer is nullopt, never a nearby date.
    for (const char* bad : {"", "yesterday", "2024-01-31", "2024-02-30T12:00:00Z",
                            "2024-01-31T12:00:00Z junk", "2024-01-31T12:00:00+01:00"})
        EXPECT_EQ(parse_iso8601_utc(bad), std::nullopt) << bad;
}

// An import runs when it is forced, when no readable date is stored, when the stored date lies
// ahead of the clock, or when at least 60 minutes have passed. A skipped import is not a failure:
// it ends without an error and with an empty list.
TEST_F(PeopleTest, TheHourlyLimitTable) {
    book->people = {person("p1", "Ann", "Lee", {"ann@example.com"})};
    struct row {
        const char* name;
        std::optional<std::string> stored;
        std::chrono::minutes since;  // clock minus the stored date
        bool force;
        bool runs;
    };
    const row rows[] = {
        {"first run", std::nullopt, 0min, false, true},
        {"59 minutes", "2024-01-31T12:00:00Z", 59min, false, false},
        {"60 minutes", "2024-01-31T12:00:00Z", 60min, false, true},
        {"date in the future", "2024-01-31T12:00:00Z", -30min, false, true},
        {"not a date", "last tuesday", 0min, false, true},
        {"forced a minute later", "2024-01-31T12:00:00Z", 1min, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Contacts of the row before must go first. Otherwise a second import that runs would find
        // Ann already there, create nothing and look like a skipped one.
        write([](transaction& tx) {
            for (auto& c : tx.fetch<VKOContact>()) tx.remove(c);
        });
        // The defaults are shared, and an import that runs writes its own date there, so each row
        // has to set or remove the key before it starts.
        auto& defaults = platform::user_defaults::shared();
        if (r.stored)
            defaults.set_string("import_contacts", *r.stored);
        else
            defaults.remove("import_contacts");
        // The clock counts from noon in every row, also where the stored text is missing or
        // unreadable. With -30min it stands at 11:30, half an hour before the stored date.
        clock_now = *parse_iso8601_utc("2024-01-31T12:00:00Z") + r.since;
        auto op = import(r.force);
        run(op);
        EXPECT_FALSE(op->error());
        EXPECT_EQ(created(*op).size(), r.runs ? 1u : 0u);
        EXPECT_EQ(stored().size(), r.runs ? 1u : 0u);
        // Only an import that runs moves the date. After 60 minutes the key holds 13:00; after 59
        // it still holds 12:00, so a skipped attempt does not extend the wait.
        EXPECT_EQ(defaults.text("import_contacts"), r.runs ? iso8601_utc(clock_now) : r.stored);
    }
}

// One contact is made for each usable address, not for each person. Of the four addresses here one
// has no @ and is dropped, one belongs to an existing contact, and two become new rows.
TEST_F(PeopleTest, PersonsBecomeContactsOnceAndKeepTheirRanks) {
    book->people = {person("p1", "Ann", "Lee", {" Ann@Example.COM ", "ann.lee@work.test"}),
                    person("p2", "", "", {"nobody@example.org", "no-at-sign"})};
    write([&](transaction& tx) {
        // Ranking met Ann before the address book did.
        VKOContactUtility::contact_fields f{"ann@example.com", "Ann Lee"};
        f.provider = "App";
        VKOContactUtility::update_contact(f, tx)->set_rank(12);
    });
    auto first = import(true);
    run(first);
    auto made = created(*first);
    // The list holds new rows only: Ann's first address was found and updated, so it is missing
    // here although the import touched it.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->mail(), "ann.lee@work.test");
    EXPECT_EQ(made[1]->uniqueContactId(), "nobody@example.org_");
    auto ann = stored("ann@example.com");
    ASSERT_EQ(ann.size(), 1u);
    // A found row takes provider and type from the import but keeps its rank. Its identifier stays
    // empty, because that is set only when a row is created.
    EXPECT_EQ(ann[0]->provider(), "Contacts");
    EXPECT_EQ(ann[0]->addressType(), 1);
    EXPECT_EQ(ann[0]->rank(), 12);
    EXPECT_EQ(ann[0]->identifier(), "");

    // Forcing gets past the hourly limit, not past the key: the same persons lead to the same
    // three rows, and no rank is reset.
    auto second = import(true);
    run(second);
    EXPECT_TRUE(created(*second).empty());
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored("ann@example.com")[0]->rank(), 12);
}

TEST_F(PeopleTest, APersonThatCannotBeReadIsLoggedAndTheOthersImported) {
    kova_test::setup_shared_log();
    auto broken = person("p2", "", "", {});
    broken.error = "vCard without an end";
    // The unreadable person stands between two good ones, so the test also shows that the import
    // goes on after the error and does not merely keep what came before it.
    book->people = {person("p1", "Ann", "", {"ann@example.com"}), broken,
                    person("p3", "Bob", "", {"bob@example.com"})};
    auto op = import(true);
    run(op);
    EXPECT_FALSE(op->error());
    EXPECT_EQ(created(*op).size(), 2u);
    EXPECT_EQ(kova_test::shared_log_lines_starting("enumerateContacts vCard without an end").size(),
              1u);
}

// A plain import treats a missing address book as one with nobody in it. Sync, in the next test,
// reports an error in the same situation.
TEST_F(PeopleTest, AnUnavailableBookImportsNothingWithoutFailing) {
    book->available = false;
    auto op = import(true);
    run(op);
    EXPECT_FALSE(op->error());
    EXPECT_TRUE(created(*op).empty());
}

// Sync removes all contacts and imports afresh, so it must find out whether the book can be read
// before it deletes anything.
TEST_F(PeopleTest, SyncReplacesEveryContactAndFailsFirstWithoutTheBook) {
    book->people = {person("p1", "Ann", "Lee", {"ann@example.com"})};
    write([&](transaction& tx) {
        VKOContactUtility::contact_fields f{"ann@example.com", "Ann", "Lee"};
        f.provider = "Contacts";
        f.address_type = 1;
        VKOContactUtility::update_contact(f, tx)->set_rank(40);
        VKOContactUtility::update_contact({"ranked@example.org", "Rae"}, tx)->set_rank(3);
    });
    book->available = false;
    auto refused = std::make_shared<VKOContactDeleteImportOperation>();
    run(refused);
    ASSERT_TRUE(refused->error());
    EXPECT_TRUE(refused->error()->is(icon_error::contacts_not_authorized));
    // Both rows are still there, so the refusal came before the deletion.
    EXPECT_EQ(stored().size(), 2u);

    book->available = true;
    auto sync = std::make_shared<VKOContactDeleteImportOperation>();
    run(sync);
    ASSERT_FALSE(sync->error());
    auto values = sync->result_as<std::vector<std::any>>().value();
    ASSERT_EQ(values.size(), 2u);
    // The first value counts the removed rows, 2 here, and not the single row imported afterwards.
    EXPECT_EQ(std::any_cast<std::int64_t>(values[0]), 2);
    auto left = stored();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->mail(), "ann@example.com");
    // Ann is a new row, not the old one updated: her rank of 40 is gone. The ranked contact that
    // the book does not know is gone altogether.
    EXPECT_EQ(left[0]->rank(), 0);
    // Sync leaves a date under the key the hourly limit reads, so a later unforced import is
    // measured from it.
    EXPECT_TRUE(platform::user_defaults::shared().text("import_contacts"));
}

// An address is required, a name is not: an empty name still adds a person. A missing address or
// an unavailable book is an error and leaves the book empty.
TEST_F(PeopleTest, AddingAPersonToTheBook) {
    struct row {
        const char* name;
        std::optional<std::string> mail, person_name;
        bool available;
        bool fails;
    };
    const row rows[] = {
        {"sender with name", "sam@example.org", "Sam Sender", true, false},
        {"sender without name", "nina@example.org", "", true, false},
        {"no address", std::nullopt, "Sam", true, true},
        {"no book", "sam@example.org", "Sam", false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        book->people.clear();
        book->available = r.available;
        auto add = std::make_shared<VKOContactSystemAddOperation>();
        add->contact_mail = r.mail;
        add->contact_name = r.person_name;
        run(add);
        EXPECT_EQ(add->error().has_value(), r.fails);
        book->available = true;
        ASSERT_EQ(book->people.size(), r.fails ? 0u : 1u);
        // A refused add leaves no person behind, so reading the first one below would go past the
        // end.
        if (r.fails) continue;
        // The name is not split: "Sam Sender" goes whole into the family name.
        EXPECT_EQ(book->people[0].family_name, *r.person_name);
        EXPECT_EQ(book->people[0].emails, std::vector<std::string>{*r.mail});
    }
}

}  // namespace
