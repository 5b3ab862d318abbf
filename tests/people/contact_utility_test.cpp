// Contact rows and ranking on a temporary store.
#include <gtest/gtest.h>

#include <limits>

#include "content/address_utility.h"
#include "people/contact_utility.h"
#include "tests/support/mail_fixture.h"

namespace {

using kova_test::MailStoreTest;
using platform::entity::key;
using platform::entity::transaction;
using fields = VKOContactUtility::contact_fields;

class ContactUtilityTest : public MailStoreTest {
  protected:
    // Sorted by unique key so that contacts sharing an address come back in a fixed order. The
    // address is compared with the stored one, so callers pass it trimmed and in lower case.
    std::vector<std::shared_ptr<VKOContact>> contacts(transaction& tx, const std::string& mail) {
        return tx.fetch<VKOContact>(key("mail") == mail, {{"uniqueContactId", true}});
    }
    // Goes through update_contact, so address and key are normalised as for an imported contact.
    // The rank is set afterwards because contact_fields does not carry one, and a new row starts
    // at 0.
    std::shared_ptr<VKOContact> contact(const std::string& address, const std::string& first,
                                        const std::string& last, std::int32_t rank,
                                        transaction& tx) {
        fields f;
        f.address = address;
        f.first_name = first;
        f.last_name = last;
        f.provider = "Contacts";
        f.address_type = 1;
        auto c = VKOContactUtility::update_contact(f, tx);
        c->set_rank(rank);
        return c;
    }
    std::shared_ptr<VKOAddress> address(transaction& tx, const std::string& mail,
                                        const std::string& name = "") {
        return VKOAddressUtility::find_or_create_address(mail, name, tx);
    }
};

// The key joins address and name, both trimmed and in lower case, with an underscore that stays
// even when the name is empty. The full name keeps its capitals and has a blank only between two
// parts that are both there.
TEST(ContactUtilityText, UniqueKeyAndDisplayName) {
    EXPECT_EQ(VKOContactUtility::unique_contact_id(" Ann@Example.COM", "  Ann Lee "),
              "ann@example.com_ann lee");
    EXPECT_EQ(VKOContactUtility::unique_contact_id("ann@example.com", ""), "ann@example.com_");
    EXPECT_EQ(VKOContactUtility::full_name(" Ann ", "\tLee "), "Ann Lee");
    EXPECT_EQ(VKOContactUtility::full_name("", ""), "");
    EXPECT_EQ(VKOContactUtility::full_name("", "Lee"), "Lee");
}

// The raw value of an event is the amount it adds to a rank, so a number that belongs to no event,
// such as 2, must give nullopt rather than some event.
TEST(ContactUtilityText, RankEventsAndSaturation) {
    EXPECT_EQ(raw_value(contact_rank::rank_trash), -1);
    EXPECT_EQ(raw_value(contact_rank::rank_sent), 10);
    EXPECT_EQ(contact_rank_from_raw(5), contact_rank::rank_star);
    EXPECT_EQ(contact_rank_from_raw(2), std::nullopt);
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    // A plain addition would overflow here, which is undefined for signed integers. The sum stops
    // at the limit instead: 3 below the maximum plus 10 is the maximum.
    EXPECT_EQ(VKOContactUtility::add_rank(max - 3, 10), max);
    EXPECT_EQ(VKOContactUtility::add_rank(min, -1), min);
    EXPECT_EQ(VKOContactUtility::add_rank(-3, 1), -2);
}

// An address without an @ is refused, and a missing row is inserted only if creation is asked for.
// A found row is updated in either case. With skip existing the caller gets null, yet the row has
// been updated all the same, so null does not mean that nothing changed.
TEST_F(ContactUtilityTest, UpdateContactTable) {
    struct row {
        const char* name;
        std::string address;
        bool existing;  // a row "Contacts" for the address and name exists
        // create matters only when no row is found, and skip only for what is returned when one
        // is.
        bool create, skip;
        std::string photo;
        bool returns, creates;
    };
    const row rows[] = {
        {"no @", "ann.example.com", false, true, false, "", false, false},
        {"not found, create", " Ann@Example.COM ", false, true, false, "", true, true},
        {"not found, no create", "ann@example.com", false, false, false, "", false, false},
        {"found", "ann@example.com", true, true, false, "http://p/1", true, false},
        {"found, skip existing", "ANN@example.com", true, true, true, "http://p/1", false, false},
        {"found, no create", "ann@example.com", true, false, false, "", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write([&](transaction& tx) {
            for (auto& c : tx.fetch<VKOContact>()) tx.remove(c);
            if (r.existing) {
                // Rank 7 and the identifier "abc" differ from what a new row would get, so the
                // checks below can tell an updated row from a replaced one.
                auto old = contact("ann@example.com", "Ann", "Lee", 7, tx);
                old->set_identifier("abc");
            }
            // The values are given by position: address, first name, last name, identifier,
            // provider, type, photo link, create, skip. A field added in the middle of the struct
            // would shift them.
            fields f{r.address, "Ann",   "Lee",    "new-id", "ann@gmail.test",
                     2,         r.photo, r.create, r.skip};
            auto got = VKOContactUtility::update_contact(f, tx);
            EXPECT_EQ(got != nullptr, r.returns);
            auto all = tx.fetch<VKOContact>();
            EXPECT_EQ(all.size(), (r.existing || r.creates) ? 1u : 0u);
            // Leaves only the block of this transaction; the loop goes on with the next row.
            if (all.empty()) return;
            auto& c = all.front();
            EXPECT_EQ(c->mail(), "ann@example.com");
            EXPECT_EQ(c->fullName(), "Ann Lee");
            EXPECT_EQ(c->uniqueContactId(), "ann@example.com_ann lee");
            EXPECT_EQ(c->provider(), "ann@gmail.test");
            EXPECT_EQ(c->addressType(), 2);
            // The existing row was made without a photo link, so it takes the new one. A link
            // already there would stay, as the next test shows.
            EXPECT_EQ(c->photoLink(), r.photo);
            // A found row keeps its identifier and rank.
            EXPECT_EQ(c->identifier(), r.existing ? "abc" : "new-id");
            EXPECT_EQ(c->rank(), r.existing ? 7 : 0);
        });
    }
}

TEST_F(ContactUtilityTest, PhotoLinkOfAFoundRowIsOnlyFilledWhenEmpty) {
    write([&](transaction& tx) {
        fields f{"bob@example.org", "Bob", "", "", "a@gmail.test", 2, "http://p/first"};
        VKOContactUtility::update_contact(f, tx);
        f.photo_link = "http://p/second";
        // Address and name are unchanged, so this call finds the row of the first one. It is an
        // update, and the link is kept.
        auto c = VKOContactUtility::update_contact(f, tx);
        EXPECT_EQ(c->photoLink(), "http://p/first");
    });
}

// An event counts only under its condition: trash lowers the sender if the message was not opened
// and a contact already exists, and open raises only at the first opening. A star needs neither
// and creates the contact if there is none.
TEST_F(ContactUtilityTest, RankEventsTable) {
    struct row {
        const char* name;
        contact_rank event;
        // The message's counter at the time of ranking. It already includes the opening being
        // ranked, so 1 is the first and 2 no longer counts.
        int opened;
        bool sender_has_contact;
        std::vector<std::int32_t> ranks;  // of the contacts in the result
        bool thread_changed;
    };
    const row rows[] = {
        {"trash unopened", contact_rank::rank_trash, 0, true, {-1}, true},
        {"trash opened", contact_rank::rank_trash, 1, true, {}, false},
        {"trash without contact", contact_rank::rank_trash, 0, false, {}, false},
        {"first opening", contact_rank::rank_open, 1, true, {1}, true},
        {"second opening", contact_rank::rank_open, 2, true, {}, false},
        {"star creates", contact_rank::rank_star, 0, false, {5}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write([&](transaction& tx) {
            for (auto& c : tx.fetch<VKOContact>()) tx.remove(c);
            auto account = make_account(tx, "me@gmail.test");
            auto m = add_message(tx, account, "t-" + std::string(r.name), kova_test::at(),
                                 {folder_type::inbox});
            // The sender is written with capitals while the contact is stored in lower case;
            // ranking must still bring the two together.
            m->set_from(address(tx, "Sender@Example.org", "Sam Sender"));
            m->set_opened(static_cast<std::int16_t>(r.opened));
            // Cleared so that a date found afterwards can only come from the ranking. It is
            // expected just where a contact's rank changed.
            m->thread()->set_last_change_date(std::nullopt);
            // The contact starts at 0, so the rank in the result is exactly the amount of the
            // event.
            if (r.sender_has_contact) contact("sender@example.org", "Sam", "Sender", 0, tx);
            auto result = VKOContactUtility::rank_contacts(*m, r.event, tx);
            std::vector<std::int32_t> ranks;
            for (auto& c : result) ranks.push_back(c->rank());
            EXPECT_EQ(ranks, r.ranks);
            EXPECT_EQ(m->thread()->last_change_date().has_value(), r.thread_changed);
            auto stored = contacts(tx, "sender@example.org");
            // There is one contact if it was there before or the event created it. Trash for an
            // unknown sender must not create one just to lower it.
            EXPECT_EQ(stored.size(), (r.sender_has_contact || !r.ranks.empty()) ? 1u : 0u);
            if (!r.sender_has_contact && !stored.empty()) {
                EXPECT_EQ(stored[0]->provider(), "App");
                EXPECT_EQ(stored[0]->addressType(), 0);
                // A mail address carries a single name, so all of it goes into the first name and
                // nothing is split off for the last.
                EXPECT_EQ(stored[0]->firstName(), "Sam Sender");
                EXPECT_EQ(stored[0]->fullName(), "Sam Sender");
            }
        });
    }
}

// Sent goes through To, Cc and Bcc and adds 10 for each mention, without first removing
// duplicates.
TEST_F(ContactUtilityTest, SentRaisesEveryRecipientAndTwiceWhenListedTwice) {
    write([&](transaction& tx) {
        auto account = make_account(tx, "me@gmail.test");
        auto m = add_message(tx, account, "t1", kova_test::at(), {folder_type::sent});
        auto cara = address(tx, "cara@example.org", "Cara");
        m->add_to(cara);
        m->add_to(address(tx, "dan@example.org"));
        m->add_cc(cara);
        m->add_bcc(address(tx, "eve@example.org"));
        // Two persons known under one address: both are raised.
        contact("dan@example.org", "Dan", "One", 3, tx);
        // The different name gives a different key, so this is a second row under the same address
        // and not an update of Dan.
        contact("dan@example.org", "Daniel", "One", 4, tx);
        auto result = VKOContactUtility::rank_contacts(*m, contact_rank::rank_sent, tx);
        // Cara counts twice, once for To and once for Cc, the two Dans once each and Eve once: 2 +
        // 2 + 1 = 5. The result may therefore hold the same contact more than once.
        EXPECT_EQ(result.size(), 5u);
        // Created by the first mention with 0 + 10 and raised by the second to 20.
        EXPECT_EQ(contacts(tx, "cara@example.org").at(0)->rank(), 20);
        auto dans = contacts(tx, "dan@example.org");
        // "dan one" sorts before "daniel one", so this is the contact that began with 3 and the
        // next the one that began with 4.
        EXPECT_EQ(dans.at(0)->rank(), 13);
        EXPECT_EQ(dans.at(1)->rank(), 14);
        EXPECT_EQ(contacts(tx, "eve@example.org").at(0)->rank(), 10);
    });
}

TEST_F(ContactUtilityTest, RankStopsAtTheLimits) {
    write([&](transaction& tx) {
        auto account = make_account(tx, "me@gmail.test");
        auto m = add_message(tx, account, "t1", kova_test::at(), {folder_type::inbox});
        m->set_from(address(tx, "max@example.org"));
        // A star adds 5 but only 2 are left before the maximum. The object is kept and read again
        // after each ranking, as changes made in the same transaction show on it.
        auto c =
            contact("max@example.org", "", "", std::numeric_limits<std::int32_t>::max() - 2, tx);
        VKOContactUtility::rank_contacts(*m, contact_rank::rank_star, tx);
        EXPECT_EQ(c->rank(), std::numeric_limits<std::int32_t>::max());
        c->set_rank(std::numeric_limits<std::int32_t>::min());
        VKOContactUtility::rank_contacts(*m, contact_rank::rank_trash, tx);
        EXPECT_EQ(c->rank(), std::numeric_limits<std::int32_t>::min());
    });
}

// The display name is "name <address>". Without a name only the address in brackets is left, and
// without either the text is empty, not a pair of empty brackets.
TEST_F(ContactUtilityTest, DisplayNameAndPhotoLinkLookUp) {
    write([&](transaction& tx) {
        auto named = contact("ann@example.com", "Ann", "Lee", 0, tx);
        named->set_photoLink("http://p/ann");
        EXPECT_EQ(VKOContactUtility::display_name(*named), "Ann Lee <ann@example.com>");
        auto bare = contact("bob@example.com", "", "", 0, tx);
        EXPECT_EQ(VKOContactUtility::display_name(*bare), "<bob@example.com>");
        auto empty = tx.insert<VKOContact>();
        EXPECT_EQ(VKOContactUtility::display_name(*empty), "");
    });
    // Letter case is ignored, but blanks are not trimmed, so the second address finds nobody. An
    // empty list means no contact; a list with one empty text means a contact without a photo.
    const std::pair<std::optional<std::string>, std::vector<std::string>> lookups[] = {
        {"ANN@Example.com", {"http://p/ann"}},
        {" ann@example.com", {}},
        {"bob@example.com", {""}},
    };
    for (const auto& [mail, links] : lookups) {
        auto op = std::make_shared<VKOPhotoLinkDataOperation>();
        op->mail = mail;
        run_operation(op);
        EXPECT_EQ(op->typed_result(), links) << *mail;
    }
    // An address that was never set is an error, unlike one that matches no contact.
    auto none = std::make_shared<VKOPhotoLinkDataOperation>();
    run_operation(none);
    EXPECT_TRUE(none->error()->is(operation_error::invalid_input));
}

// The operation takes its message from a thread shadow or a message shadow. The shadows are made
// inside the transaction and used after it, so the row behind one may be gone by the time the
// operation runs.
TEST_F(ContactUtilityTest, RankOperationFindsTheThreadsMessageOrFails) {
    std::shared_ptr<VKOThreadShadow> thread;
    std::shared_ptr<VKOMessageShadow> gone;
    write([&](transaction& tx) {
        auto account = make_account(tx, "me@gmail.test");
        auto m = add_message(tx, account, "t1", kova_test::at(), {folder_type::inbox});
        m->set_gmailMessageId(std::string("18c2f0a1b2c3d4e5"));
        m->set_from(address(tx, "fay@example.org", "Fay"));
        // With a counter of 1 the event below is a first opening and does raise the sender; at 2
        // the result would be empty.
        m->set_opened(1);
        thread = std::make_shared<VKOThreadShadow>(m->thread());
        auto other = add_message(tx, account, "t2", kova_test::at(), {folder_type::inbox});
        other->set_gmailMessageId(std::string("18c2f0a1b2c3d4e6"));
        // The shadow must be taken before the removal, so that it refers to a message that did
        // exist.
        gone = std::make_shared<VKOMessageShadow>(other);
        tx.remove(other);
    });
    auto open = std::make_shared<VKOContactRankDataOperation>();
    open->thread_shadow = thread;
    open->rank_mode = contact_rank::rank_open;
    run_operation(open);
    ASSERT_FALSE(open->error());
    // Fay had no contact before, so this one was created by the opening.
    ASSERT_EQ(open->typed_result()->size(), 1u);
    EXPECT_EQ(open->typed_result()->front()->mail(), "fay@example.org");

    auto deleted = std::make_shared<VKOContactRankDataOperation>();
    deleted->message_shadow = gone;
    // Has neither shadow. Having nothing to look for ends in the same error as looking for a
    // deleted message.
    auto without = std::make_shared<VKOContactRankDataOperation>();
    for (const auto& op : {deleted, without}) {
        run_operation(op);
        ASSERT_TRUE(op->error());
        EXPECT_TRUE(op->error()->is(data_error::missing_message));
    }
}

}  // namespace
