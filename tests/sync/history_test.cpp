// A folder's history id: moved forward by listing pages, read from by the
// history listing against the fake.
#include <gtest/gtest.h>

#include "store/model/model.h"
#include "sync/history_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

// Checks how a folder's Gmail history id is kept and used. An update step, run in a chain behind
// the steps that feed it, writes the id to the stored folder. The listing roller later sends that
// stored id as its starting point and returns ids gathered from the pages it fetched. A static
// helper of the collecting step, tested on hand-written JSON, reduces one page's records to a
// single id or none. Rows are changed in transactions and operations get shadows of them, so a
// shadow is made after the write it should reflect.
class HistoryTest : public SyncTest {
  protected:
    // The fake's history id now.
    std::uint64_t gmail_history_id() {
        return fake.with_state(
            [](fake_google::fake_state& s) { return s.account(k_carol).history_id(); });
    }
};

// The result is the largest of the stored id, the handed-over id and the ids of the messages
// considered, so 500 with messages 480 and 520 gives 520, while 500 with only 480 stays 500. With
// nothing to go on the result is 0, but the folder keeps no id instead of storing that 0.
TEST_F(HistoryTest, TheFolderIdOnlyMovesForward) {
    struct {
        std::string name;
        std::optional<std::uint64_t> stored;
        // History ids of the folder's messages; those marked added are handed
        // to the step, and those marked gone are deleted before it runs.
        std::vector<std::uint64_t> in_folder;
        // Both hold indexes into in_folder. For added, nullopt and an empty list are different
        // inputs: the first makes the preceding step deliver an empty std::any, the second a list
        // without rows. The table expects the folder's own messages to be read in both cases.
        std::optional<std::vector<std::size_t>> added, gone;
        std::uint64_t handed_over;
        std::uint64_t expected;
        std::optional<std::uint64_t> stored_after;
    } cases[] = {
        {"older added", 500, {480}, {{0}}, {}, 0, 500, 500},
        {"newer added", 500, {480, 520}, {{0, 1}}, {}, 0, 520, 520},
        {"nothing known", std::nullopt, {0}, {{0}}, {}, 0, 0, std::nullopt},
        {"first id", std::nullopt, {480, 480}, {{0, 1}}, {}, 0, 480, 480},
        {"empty list reads the folder", 500, {300, 700}, {{}}, {}, 0, 700, 700},
        {"no list reads the folder", 500, {300, 700}, std::nullopt, {}, 0, 700, 700},
        {"gone messages drop out", std::nullopt, {800, 300}, {{0, 1}}, {{0}}, 0, 300, 300},
        {"handed over", 500, {480}, {{0}}, {}, 900, 900, 900},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<VKOFolder> inbox;
        VKOMessageList messages;
        write([&](transaction& tx) {
            // The cases share one store, so each gets an account with an address of its own, h1 to
            // h8, and messages of earlier cases stay out of its inbox.
            auto account = make_account(tx, "h" + std::to_string(++serial) + "@example.com");
            inbox = folder(account, folder_type::inbox);
            inbox->set_gmailHistoryId(c.stored);
            for (auto id : c.in_folder) {
                auto m = add_message(tx, account, "t", at(1), {folder_type::inbox});
                // A 0 in the table stands for a message without a history id, not for an id of
                // zero.
                m->set_historyId(id == 0 ? std::nullopt : std::optional(id));
                messages.push_back(m);
            }
        });
        std::optional<VKOMessageList> added;
        if (c.added) {
            added.emplace();
            for (auto i : *c.added) added->push_back(messages[i]);
        }
        // The deletion runs after the added list was built, so that list still names the removed
        // row. In the "gone messages drop out" case 800 must therefore be ignored and 300 win.
        write([&](transaction& tx) {
            for (auto i : c.gone.value_or(std::vector<std::size_t>{}))
                tx.remove(existing_in(tx, messages[i]));
        });

        auto info = std::make_shared<VKOHistoryInfo>();
        info->history_id = c.handed_over;
        auto update = std::make_shared<VKOHistoryUpdateOperation>();
        update->folder_shadow = shadow_of(inbox);
        auto chain = std::make_shared<Composite>();
        // The id handed over comes from a step further up the chain; the
        // added rows from the step right before.
        chain->children = {std::make_shared<Step>(info),
                           std::make_shared<Step>(added ? std::any(*added) : std::any()), update};
        chain->mode = VKOBaseOperation::chain_mode::op_last;
        run(chain);
        ASSERT_FALSE(update->error()) << update->error()->localized_description();
        EXPECT_EQ(update->typed_result(), c.expected);
        write([&](transaction& tx) {
            auto stored = existing_in(tx, inbox);
            EXPECT_EQ(stored->gmailHistoryId(), c.stored_after);
            // The update time is set even when no id could be stored, as in the "nothing known"
            // case.
            EXPECT_TRUE(stored->lastUpdate());
        });
    }

    // Without a folder shadow the step has no folder to move forward and must fail.
    auto orphan = std::make_shared<VKOHistoryUpdateOperation>();
    run(orphan);
    ASSERT_TRUE(orphan->error());
    EXPECT_TRUE(orphan->error()->is(data_error::missing_folder));
}

// One change anywhere makes the whole page count, and the largest id is then taken over its
// records, changed or not: 12 comes from a record without a change because its neighbour has one.
// An empty change array does not count, and a missing id is read as 0.
TEST_F(HistoryTest, APageYieldsTheLargestIdOnceARecordCarriesAChange) {
    using json = nlohmann::json;
    const json change = json::array({json{{"id", "m1"}}});
    struct {
        std::string name;
        json records;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {"no records", json::array(), {}},
        {"no change", json::array({{{"id", "5"}}, {{"id", "6"}, {"messages", json::array()}}}), {}},
        {"7, 9, 9",
         json::array({{{"id", "7"}, {"messagesAdded", change}},
                      {{"id", "9"}, {"labelsAdded", change}},
                      {{"id", "9"}, {"messages", change}}}),
         {9}},
        {"a record without change still counts",
         json::array({{{"id", "12"}}, {{"labelsRemoved", change}}}),
         {12}},
        {"no id counts as 0", json::array({{{"messagesDeleted", change}}}), {0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VKOCollectHistoryMessagesOperation::changed_history_id(c.records), c.expected)
            << c.name;

    // The collecting step takes its input from the step before it; a string there must end in an
    // error, not in an empty result.
    auto collect = std::make_shared<VKOCollectHistoryMessagesOperation>();
    auto chain = std::make_shared<Composite>();
    chain->children = {std::make_shared<Step>(std::string("not a history list")), collect};
    run(chain);
    ASSERT_TRUE(collect->error());
    EXPECT_TRUE(collect->error()->is(data_error::missing_history));
}

// With two records a page, the inbox listing skips the SENT post and splits the other three into
// posts 0 and 1, then post 3. All mail sees four records, split into 0 and 1, then 2 and 3. Both
// listings therefore end their pages at after[1] and after[3].
TEST_F(HistoryTest, TheListingReadsTheFolderHistoryPageByPage) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    auto all_mail = folder_of(carol, "ALL MAIL");
    ASSERT_TRUE(inbox && all_mail);
    // Taken before the posts, so that each of them lies after the starting id.
    const auto start = gmail_history_id();
    std::vector<std::uint64_t> after;
    for (const auto* label : {"INBOX", "INBOX", "SENT", "INBOX"}) {
        post(k_carol, std::string("To ") + label, {label}, k_start);
        after.push_back(gmail_history_id());
    }
    write([&](transaction& tx) {
        existing_in(tx, inbox)->set_gmailHistoryId(start);
        existing_in(tx, all_mail)->set_gmailHistoryId(start);
    });

    struct {
        std::shared_ptr<VKOFolder> folder;
        std::vector<std::string> label;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {inbox, {"INBOX"}, {after[1], after[3]}},
        {all_mail, {}, {after[1], after[3]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.empty() ? "all mail" : c.label[0]);
        // The request count below is per case, so the previous listing's pages must go first.
        fake.journal().clear();
        auto roller = std::make_shared<VKOListSyncHistoryRollerOperation>();
        roller->folder_shadow = shadow_of(c.folder);
        roller->max_gmail_fetch_results = 2;
        run(roller);
        ASSERT_FALSE(roller->error()) << roller->error()->localized_description();
        EXPECT_EQ(roller->typed_result(), c.expected);
        auto pages = fake.journal().find("GET", "/gmail/v1/users/me/history");
        ASSERT_EQ(pages.size(), 2u);
        for (const auto& page : pages) {
            // For all mail the expected list is empty: the request carries no labelId parameter.
            EXPECT_EQ(page.params("labelId"), c.label);
            EXPECT_EQ(page.params("startHistoryId"),
                      std::vector<std::string>{std::to_string(start)});
            EXPECT_EQ(page.params("historyTypes"),
                      (std::vector<std::string>{"labelAdded", "labelRemoved", "messageAdded",
                                                "messageDeleted"}));
            EXPECT_EQ(page.params("maxResults"), std::vector<std::string>{"2"});
        }
        EXPECT_FALSE(pages[1].params("pageToken").empty());
    }
}

TEST_F(HistoryTest, AnExpiredOrUnknownStartIsReportedNotGuessed) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    auto roller = [&] {
        auto op = std::make_shared<VKOListSyncHistoryRollerOperation>();
        op->folder_shadow = shadow_of(inbox);
        run(op);
        return op;
    };

    // A folder that never stored an id has nothing to list from.
    fake.journal().clear();
    auto unknown = roller();
    ASSERT_TRUE(unknown->error());
    EXPECT_TRUE(unknown->error()->is(data_error::missing_historyid));
    EXPECT_TRUE(fake.journal().find("GET", "/gmail/v1/users/me/history").empty());

    // The folder now has an id, so this run gets past the check above and the refusal comes from
    // the fake's expired history.
    write([&](transaction& tx) { existing_in(tx, inbox)->set_gmailHistoryId(1); });
    fake.with_state([](fake_google::fake_state& s) {
        s.account(k_carol).expire_history();
        return 0;
    });
    auto expired = roller();
    ASSERT_TRUE(expired->error());
    EXPECT_TRUE(expired->error()->is(gmail_error::history_404));
    EXPECT_EQ(logged_count("elaborate_result 404 INBOX"), 1u);
}

}  // namespace
}  // namespace kova_test
