// The folder list against the fake: labels become folders, the merge
// follows renames, colours and deletions, counters come in one batch per
// account, and one account's failure leaves the others listed.
#include <gtest/gtest.h>

#include <map>

#include "sync/folder_counters_operations.h"
#include "sync/folder_list_operations.h"
#include "sync/folder_unroll.h"
#include "sync/folder_utility.h"
#include "sync/label_merge.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using fake_google::failure_rule;
using fake_google::failure_scope;

// Copies an account's folder rows into plain values within one transaction, so that the tests can
// compare them after it has ended.
class FolderListTest : public SyncTest {
  protected:
    struct folder_row {
        std::string path, name, label;
        int type = 0, visible = 0;
        std::optional<std::string> text, background;
        std::int64_t messages = 0, unread = 0, threads = 0, unread_threads = 0;
    };
    // The account's folders by label id.
    std::map<std::string, folder_row> folders(const std::shared_ptr<VKOAccount>& account) {
        // Keyed by label id and not by path, so a folder is found again after a rename. Missing
        // ids, paths and names read as empty strings, while the colours stay optional because the
        // tests tell a cleared colour from a set one.
        std::map<std::string, folder_row> out;
        write([&](transaction& tx) {
            auto row = existing_in(tx, account);
            for (auto& f : row->folders())
                out[f->gmailLabelId().value_or("")] = {
                    f->path().value_or(""), f->name().value_or(""),  f->gmailLabelId().value_or(""),
                    f->folderType(),        f->folder_visible(),     f->folder_color(),
                    f->folder_bg_color(),   f->gmailMessagesTotal(), f->gmailMessagesUnread(),
                    f->gmailThreadsTotal(), f->gmailThreadsUnread()};
        });
        return out;
    }
};

TEST_F(FolderListTest, FirstListMakesOneFolderPerLabelPlusAllMail) {
    // The false leaves the counters out, so the run covers the label list and the merge alone.
    auto op = list_folders(ann, false);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    EXPECT_EQ(op->typed_result(), true);
    auto rows = folders(ann);
    auto labels =
        fake.with_state([](auto& s) { return s.account("ann@example.com").labels().size(); });
    // The extra row is ALL MAIL, which the merge makes itself: it is not among Gmail's labels, and
    // the log line below does not count it as added.
    EXPECT_EQ(rows.size(), labels + 1);
    EXPECT_EQ(logged_count("sync_folders added " + std::to_string(labels) + " deleted 0 updated 0"),
              1u);

    struct expect {
        const char* label;
        folder_type type;
        int visible;
    };
    for (auto e :
         {expect{"INBOX", folder_type::inbox, 1}, expect{"STARRED", folder_type::starred, 1},
          expect{"UNREAD", folder_type::unread, 0}, expect{"IMPORTANT", folder_type::important, 0},
          expect{"CATEGORY_UPDATES", folder_type::updates, 0},
          expect{"CHAT", folder_type::generic, 0}, expect{"ALL MAIL", folder_type::all_mail, 1}}) {
        // Names the label in any failure of this round. The ASSERT comes first because rows[...]
        // would otherwise add an empty row for a missing label and compare against that.
        SCOPED_TRACE(e.label);
        ASSERT_TRUE(rows.count(e.label));
        EXPECT_EQ(rows[e.label].type, raw_value(e.type));
        EXPECT_EQ(rows[e.label].visible, e.visible);
    }
    auto work = rows.at(label_id("ann@example.com", "Work"));
    EXPECT_EQ(work.path, "Work");
    EXPECT_EQ(work.type, raw_value(folder_type::generic));
    EXPECT_EQ(work.text, "#ffffff");
    EXPECT_EQ(work.background, "#16a766");
    // The closing slash matters: "/labels/" finds requests for a single label, while the list
    // itself is asked for at a path ending in "/labels".
    EXPECT_TRUE(requests("GET", "/labels/").empty()) << "no counters were asked for";

    // The same answer again: nothing changes and nothing is logged.
    auto again = list_folders(ann, false);
    // The result says whether the merge changed anything, so a second run over the same labels
    // gives false, which is not a failure.
    EXPECT_EQ(again->typed_result(), false);
    EXPECT_EQ(logged_count("sync_folders added"), 1u);
}

TEST_F(FolderListTest, MergeFollowsRenameColourDeletionAndOddNames) {
    list_folders(ann, false);
    auto work = label_id("ann@example.com", "Work");
    auto receipts = label_id("ann@example.com", "Receipts");
    // Keeps hold of the row itself, since it can no longer be reached through the account once its
    // label is deleted.
    std::shared_ptr<VKOFolder> receipts_row;
    write([&](transaction& tx) {
        for (auto& f : existing_in(tx, ann)->folders())
            if (f->gmailLabelId() == receipts) receipts_row = f;
    });
    // Changes the mailbox on the server's side in four ways: a label renamed and stripped of its
    // colour, one deleted and two created. The database learns of this with the next list.
    fake.with_state([&](fake_google::fake_state& s) {
        auto& box = s.account("ann@example.com");
        box.update_label(work, {{"name", "Job"}, {"color", nullptr}}, true);
        box.delete_label(receipts);
        box.create_label({{"name", "Clients/2024 \x07\"Q1\" 100%"}});
        box.create_label({{"name", "Travel"}});
        return 0;
    });

    auto op = list_folders(ann, false);
    EXPECT_EQ(op->typed_result(), true);
    // Added are Clients/... and Travel, deleted is Receipts, and updated is Work, whose new name
    // and lost colour count as one update.
    EXPECT_EQ(logged_count("sync_folders added 2 deleted 1 updated 1"), 1u);
    auto rows = folders(ann);
    EXPECT_EQ(rows.at(work).path, "Job");
    EXPECT_EQ(rows.at(work).name, "Work") << "a rename changes the path only";
    EXPECT_EQ(rows.at(work).text, std::nullopt);
    EXPECT_EQ(rows.at(work).background, std::nullopt);
    EXPECT_FALSE(rows.count(receipts));
    auto odd = rows.at(label_id("ann@example.com", "Clients/2024 \x07\"Q1\" 100%"));
    EXPECT_EQ(odd.path, "Clients/2024 \x07\"Q1\" 100%");
    // The path keeps the label's full text, control character, quotes and percent sign included.
    // The name is the part after the last slash.
    EXPECT_EQ(odd.name, "2024 \x07\"Q1\" 100%");
    // The unlinked folder keeps its row.
    write([&](transaction& tx) {
        // Deleting a label cuts the folder's link to its account but leaves the row in the
        // database, so pointers held elsewhere still find it.
        auto row = existing_in(tx, receipts_row);
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->account());
    });
}

TEST_F(FolderListTest, MergeOfAnEmptyAnswerKeepsOnlyAllMail) {
    list_folders(ann, false);
    write([&](transaction& tx) {
        auto account = existing_in(tx, ann);
        // Calls the merge directly with no labels at all. It returns true because folders were
        // dropped; ALL MAIL stays although no answer ever lists it.
        EXPECT_TRUE(VKOLabelMerge::sync_folders(account, {}, tx));
        ASSERT_EQ(account->folders().size(), 1u);
        EXPECT_EQ(account->folders()[0]->gmailLabelId(), "ALL MAIL");
        // A label without an id is never added.
        EXPECT_FALSE(VKOLabelMerge::sync_folders(account, {VKOGmailLabel{}}, tx));
    });
}

TEST_F(FolderListTest, CountersOfTheSixStandardFoldersComeInOneBatch) {
    // Without the second argument the run also fetches the counters.
    auto op = list_folders(ann);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    auto gets = requests("GET", "/labels/");
    ASSERT_EQ(gets.size(), 6u);
    std::vector<std::string> order;
    for (auto& g : gets) {
        // The fake records the parts of a batch as requests of their own. Six marked parts and a
        // single POST show that the counters took one round trip.
        EXPECT_TRUE(g.batch_part);
        // Keeps the last part of the path, which is the label id, so that the order of the parts
        // can be compared.
        order.push_back(g.path.substr(g.path.rfind('/') + 1));
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"INBOX", "STARRED", "SPAM", "DRAFT", "TRASH", "SENT"}));
    EXPECT_EQ(requests("POST", "/batch").size(), 1u);
    auto rows = folders(ann);
    for (const char* id : {"INBOX", "STARRED", "SPAM", "DRAFT", "TRASH", "SENT"}) {
        SCOPED_TRACE(id);
        // The expected counters come from the fake's own state, so the loop holds whatever mail
        // the mailbox is filled with.
        auto gmail = fake.with_state([&](auto& s) {
            return s.account("ann@example.com")
                .label_json(s.account("ann@example.com").label(id), true);
        });
        EXPECT_EQ(rows.at(id).messages, gmail["messagesTotal"].template get<std::int64_t>());
        EXPECT_EQ(rows.at(id).unread, gmail["messagesUnread"].template get<std::int64_t>());
        EXPECT_EQ(rows.at(id).threads, gmail["threadsTotal"].template get<std::int64_t>());
        EXPECT_EQ(rows.at(id).unread_threads, gmail["threadsUnread"].template get<std::int64_t>());
    }
    // A fixed number as well, since the comparison above would also pass if both sides were zero.
    EXPECT_EQ(rows.at("INBOX").messages, 5);
    EXPECT_EQ(rows.at("UNREAD").messages, 0) << "only the standard folders are counted";
}

TEST_F(FolderListTest, OneFailingBatchEntryWritesNoCounterOfTheAccount) {
    // A 5xx entry would be sent again by the REST client; a refusal stays.
    fake.failures().add(failure_rule{.method = "GET",
                                     .path_pattern = ".*/labels/SPAM",
                                     .status = 403,
                                     .scope = failure_scope::batch_part});
    // Only the part for SPAM is refused, yet the whole operation ends with an error and without a
    // result.
    auto op = list_folders(ann);
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->typed_result(), std::nullopt);
    // Counters are written for the whole account or not at all: INBOX stays at 0 too, although its
    // part was not refused.
    for (auto& [id, row] : folders(ann)) EXPECT_EQ(row.messages, 0) << id;
    EXPECT_EQ(folders(ann).count("INBOX"), 1u) << "the merge was stored before the counters";
}

TEST_F(FolderListTest, OneAccountsFailureDoesNotStallTheOthers) {
    std::shared_ptr<VKOAccount> dora, eve;
    write([&](transaction& tx) {
        // The unified account stands beside the real ones as an entry of its own. It is enabled,
        // so its type and not its state must keep it from being listed.
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(raw_value(account_type::all));
        all->set_accountState(raw_value(account_state::enabled));
        all->set_order(-1);
        make_folder(tx, all, folder_type::inbox, "Inbox");
        // Dora has Ann's address, for which the fake has labels, so she would get folders if
        // disabled accounts were listed. The alias likewise shares Carol's address.
        dora = signed_in(tx, "ann@example.com", 2, account_state::disabled);
        auto alias = signed_in(tx, "carol@example.net", 3);
        alias->set_alias(1);
    });
    // Ann's label list fails; Carol's goes on and is stored.
    fake.failures().add(failure_rule{
        .method = "GET", .path_pattern = "/gmail/v1/users/me/labels", .status = 403, .times = 1});
    auto all = std::make_shared<VKOListMultipleFoldersOperation>();
    run(all);
    ASSERT_TRUE(all->error()) << "the failure is copied to every ancestor";
    // Carol's folders are stored, but the operation over all accounts still gives no result once
    // one of them has failed.
    EXPECT_FALSE(all->result().has_value());
    EXPECT_EQ(folders(ann).size(), 0u);
    EXPECT_EQ(folders(carol).count("INBOX"), 1u);
    EXPECT_EQ(folders(dora).size(), 0u) << "a disabled account is not listed";
    // The first search also finds the requests for single labels, so these are taken off again.
    // What remains is two lists: Ann's, which failed, and Carol's.
    EXPECT_EQ(
        requests("GET", "/users/me/labels").size() - requests("GET", "/users/me/labels/").size(),
        2u)
        << "neither the alias nor the entry";
    EXPECT_EQ(requests("GET", "/labels/").size(), 6u) << "only Carol's counters";
}

TEST_F(FolderListTest, NothingToListAndNoAccount) {
    write([&](transaction& tx) {
        for (auto& account : {existing_in(tx, ann), existing_in(tx, carol)})
            account->set_accountState(raw_value(account_state::disabled));
    });
    auto all = std::make_shared<VKOListMultipleFoldersOperation>();
    run(all);
    // Having no enabled account is no error: the operation ends with an empty list.
    EXPECT_FALSE(all->error());
    // The fallback holds one element, so a missing result gives size 1 and fails, and is not
    // mistaken for an empty list.
    EXPECT_EQ(all->result_as<std::vector<std::any>>().value_or(std::vector<std::any>{1}).size(),
              0u);

    // Unlike the empty run above, an operation made without its account ends with missing_account.
    auto nobody = std::make_shared<VKOListFoldersConnOperation>();
    run(nobody);
    ASSERT_TRUE(nobody->error());
    EXPECT_TRUE(nobody->error()->is(data_error::missing_account));

    auto outside = std::make_shared<VKOListMultipleFoldersConnOperation>();
    run(outside);
    ASSERT_TRUE(outside->error());
    EXPECT_TRUE(outside->error()->is(data_error::missing_account));
    // None of the three runs may have sent a request.
    EXPECT_TRUE(fake.journal().entries().empty());
}

TEST_F(FolderListTest, UnifiedCountersAreSumsOverEnabledAccounts) {
    std::shared_ptr<VKOFolder> unified_inbox;
    std::shared_ptr<VKOAccount> off;
    write([&](transaction& tx) {
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(raw_value(account_type::all));
        all->set_accountState(raw_value(account_state::enabled));
        unified_inbox = make_folder(tx, all, folder_type::inbox, "Inbox");
        make_folder(tx, all, folder_type::spam, "Spam");
        off = tx.insert<VKOAccount>();
        off->set_mail("off@example.com");
        off->set_order(5);
        off->set_accountType(raw_value(account_type::gmail));
        off->set_accountState(raw_value(account_state::disabled));
        // The ten unread threads are set by hand, as a disabled account is not listed and its
        // counters are not fetched.
        make_folder(tx, off, folder_type::inbox, "INBOX")->set_gmailThreadsUnread(10);
    });
    run(std::make_shared<VKOListMultipleFoldersOperation>());
    write([&](transaction& tx) {
        auto inbox = existing_in(tx, unified_inbox);
        // Ann's inbox has two unread threads, Carol's one; the disabled
        // account's ten do not count.
        EXPECT_EQ(inbox->gmailThreadsUnread(), 3);
        // Ann's inbox holds five messages and Carol's one.
        EXPECT_EQ(inbox->gmailMessagesTotal(), 6);
    });
}

TEST_F(FolderListTest, LabelColourIsMatchedByItsBackground) {
    // The palette must not be empty or cut short, or the rows without an entry would match nothing
    // for the wrong reason.
    ASSERT_EQ(VKOGmailPalette::shared().my_gmail_label_colors().size(), 10u);
    struct row {
        std::optional<std::string> text, background;
        std::optional<std::string> entry;  // the palette entry's name
    };
    // The first two rows swap text and background to show that the background decides. The third
    // differs from the first in the case of one letter and finds nothing.
    const row rows[] = {
        {"#ffffff", "#16a766", "Green"},
        {"#16a766", "#ffffff", std::nullopt},  // a palette text colour on white is no label colour
        {"#ffffff", "#16A766", std::nullopt},  // exact text only
        {std::nullopt, std::nullopt, std::nullopt},
    };
    write([&](transaction& tx) {
        auto account = existing_in(tx, ann);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.background.value_or("none"));
            auto folder = make_folder(tx, account, folder_type::generic, "Colour");
            folder->set_folder_color(r.text);
            folder->set_folder_bg_color(r.background);
            auto entry = VKOFolderUtility::folder_label_color(folder);
            EXPECT_EQ(entry ? std::optional(entry->name) : std::nullopt, r.entry);
            // A folder without a palette entry still gets a colour to draw with: light gray.
            EXPECT_EQ(VKOFolderUtility::folder_color(folder),
                      entry ? entry->color() : VKOGmailLabelColor::light_gray);
        }
    });
}

}  // namespace
}  // namespace kova_test
