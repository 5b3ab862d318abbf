// The Google contacts feed: the request against the loopback fake, and what
// the data step makes of feed entries of every shape.
#include <gtest/gtest.h>

#include "people/contact_gmail_import.h"
#include "tests/people/people_fixture.h"

namespace {

using kova_test::PeopleTest;
using nlohmann::json;
using platform::entity::transaction;

// The failure rule and the journal lookup share this path, so both are about the same request.
const char* kFeedPath = "/m8/feeds/contacts/default/full";

TEST_F(PeopleTest, OneFeedRequestPerAccountAndAFailingAccountDoesNotStopTheNext) {
    write([&](transaction& tx) {
        add_account(tx, "ann@example.com", 0);
        add_account(tx, "carol@example.net", 1);
    });
    fake.with_state([](fake_google::fake_state& s) {
        // The contact goes into the second account's feed, so finding it stored under that address
        // shows that the import went on after the first account was refused.
        s.find_account("carol@example.net")
            ->contacts()
            .push_back({"c9", "Bob", "Okafor", "Bob Okafor", {"bob@example.org"}});
        return 0;
    });
    // Ann's download is refused (a status the network layer does not send
    // again); Carol's still runs.
    fake.failures().add({"GET", kFeedPath, 403});
    auto op = std::make_shared<VKOContactGmailImportOperation>();
    run(op);
    // A refused account does not become an error of the whole import.
    EXPECT_FALSE(op->error());
    auto requests = fake.journal().find("GET", kFeedPath);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.query, "alt=json&v=3.0&max-results=1000000");
        EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ya29."));
    }
    // The failure rule names no account. It hits the first request only, which belongs to the
    // account added first, and the second request goes through.
    EXPECT_EQ(requests[0].status, 403);
    EXPECT_EQ(requests[1].status, 200);
    auto bob = stored("bob@example.org");
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(bob[0]->provider(), "carol@example.net");
    EXPECT_EQ(bob[0]->addressType(), 2);
    EXPECT_EQ(bob[0]->identifier(), "c9");
    // The link ends with the account's address, its @ written as %40, and then the contact's
    // identifier. Only the end is compared, so the host stays open, and a missing link fails the
    // check instead of throwing.
    EXPECT_TRUE(
        bob[0]->photoLink().value_or("").ends_with("/m8/feeds/photos/media/"
                                                   "carol%40example.net/c9"));
}

// Runs the data step alone on a feed written out here, so no request is involved.
TEST_F(PeopleTest, FeedEntriesOfEveryShape) {
    std::shared_ptr<VKOAccountShadow> account;
    write([&](transaction& tx) {
        account = std::make_shared<VKOAccountShadow>(add_account(tx, "ann@example.com"));
        // This address is stored beforehand under another provider and with a rank, so that the
        // fourth feed entry meets an existing contact.
        VKOContactUtility::contact_fields known{"known@example.org", "Kim", "Known"};
        known.provider = "Contacts";
        known.address_type = 1;
        VKOContactUtility::update_contact(known, tx)->set_rank(9);
    });
    // The first entry packs in most of the rules. Its name fields win over the title, the two
    // usable addresses each become a contact, and the one without an @ and the item without an
    // address are dropped. The photo is the first image link that has an href, and the identifier
    // is the last part of the id's path.
    auto feed = json::parse(R"({"feed": {"entry": [
        {"id": {"$t": "http://www.google.com/m8/feeds/contacts/ann/base/e1"},
         "gd$name": {"gd$givenName": {"$t": "Bob"}, "gd$familyName": {"$t": "Okafor"}},
         "title": {"$t": "Ignored Title"},
         "gd$email": [{"address": " Bob@Example.org"}, {"address": "bob.okafor@example.net"},
                      {"address": "no-at-sign"}, {"rel": "missing address"}],
         "link": [{"type": "image/*"}, {"type": "text/html", "href": "http://x/page"},
                  {"type": "image/*", "href": "http://x/photo"}]},
        {"title": {"$t": "Dana"}, "gd$email": [{"address": "dana@example.net"}]},
        {"title": {"$t": "Two Words Here"}, "gd$email": [{"address": "two@example.net"}]},
        {"gd$name": {"gd$givenName": {"$t": "Kim"}, "gd$familyName": {"$t": "Known"}},
         "gd$email": [{"address": "known@example.org"}],
         "link": [{"type": "image/png", "href": "http://x/kim"}]},
        {"title": {"$t": "No Mail"}},
        {"gd$email": "not an array", "title": {"$t": "Wrong"}}
    ]}})");
    auto op = std::make_shared<VKOContactGmailSingleAccountImportDataOperation>();
    op->account_shadow = account;
    op->contacts_json = feed;
    run(op);
    // The entry without mail and the one whose gd$email is a string are passed over and do not
    // fail the step.
    ASSERT_FALSE(op->error());
    ASSERT_EQ(op->typed_result()->size(), 4u);

    struct expected {
        const char* mail;
        const char* first;
        const char* last;
        const char* identifier;
        const char* photo;
    };
    const expected rows[] = {
        {"bob@example.org", "Bob", "Okafor", "e1", "http://x/photo"},
        {"bob.okafor@example.net", "Bob", "Okafor", "e1", "http://x/photo"},
        {"dana@example.net", "", "Dana", "", ""},
        {"two@example.net", "Two", "Words Here", "", ""},
    };
    for (const auto& e : rows) {
        SCOPED_TRACE(e.mail);
        auto c = stored(e.mail);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0]->firstName(), e.first);
        EXPECT_EQ(c[0]->lastName(), e.last);
        EXPECT_EQ(c[0]->identifier(), e.identifier);
        // The link is optional, and an unset one does not equal "", so an entry without a photo
        // has to store an empty string.
        EXPECT_EQ(c[0]->photoLink(), e.photo);
        EXPECT_EQ(c[0]->provider(), "ann@example.com");
    }
    auto known = stored("known@example.org");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0]->provider(), "ann@example.com");
    EXPECT_EQ(known[0]->addressType(), 2);
    EXPECT_EQ(known[0]->photoLink(), "http://x/kim");
    EXPECT_EQ(known[0]->rank(), 9);
}

TEST_F(PeopleTest, FeedStepsWithoutTheirInput) {
    auto no_account = std::make_shared<VKOContactGmailSingleAccountImportDataOperation>();
    // An empty object still counts as a given feed here, so the error comes from the missing
    // account.
    no_account->contacts_json = json::object();
    run(no_account);
    EXPECT_TRUE(no_account->error()->is(data_error::missing_account));

    // Here it is the other way round: the account is set and the feed is left out, which gives
    // invalid_input.
    auto no_feed = std::make_shared<VKOContactGmailSingleAccountImportDataOperation>();
    write([&](transaction& tx) {
        no_feed->account_shadow =
            std::make_shared<VKOAccountShadow>(add_account(tx, "ann@example.com"));
    });
    run(no_feed);
    EXPECT_TRUE(no_feed->error()->is(operation_error::invalid_input));

    // Without its accounts the step for several accounts fails with an error. It does not pass as
    // an import of nothing.
    auto no_list = std::make_shared<VKOContactGmailMultipleAccountsImportOperation>();
    run(no_list);
    EXPECT_TRUE(no_list->error()->is(data_error::missing_account));
}

}  // namespace
