/*
 * Runs the operation that creates the "All Accounts" entry and checks what it leaves in the store.
 * The first test starts from an empty store and compares the entry and its folders field by field.
 * The second damages the result of one start, runs another and checks which values are repaired
 * and which are kept. Both go through start(), then read the rows back in a transaction of their
 * own.
 */
#include "google/all_accounts.h"

#include <gtest/gtest.h>

#include "tests/support/mail_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

class AllAccountsTest : public MailStoreTest {
  protected:
    // The compared part of a folder row. The name is left out, so the rename test checks it on the
    // row itself.
    struct folder_row {
        int type;
        std::string path, label;
        int visible;
        bool operator==(const folder_row&) const = default;
    };
    // What every start runs.
    void start() {
        auto op = std::make_shared<VKOAllAccountCreateOperation>();
        run_operation(op);
        ASSERT_FALSE(op->error());
        // Two checks are needed before the next line dereferences twice: the result may be absent,
        // or present but holding a null account.
        ASSERT_TRUE(op->typed_result() && *op->typed_result());
        EXPECT_EQ((*op->typed_result())->accountType(), raw_value(account_type::all));
    }

    // Needs a start() beforehand, since the entry is looked up by its account type, 1, and used at
    // once.
    std::vector<folder_row> entry_folders(transaction& tx) {
        std::vector<folder_row> out;
        auto entry = tx.fetch_one<VKOAccount>(key("accountType") == 1);
        for (auto& f : entry->folders())
            out.push_back({f->folderType(), f->path().value_or(""), f->gmailLabelId().value_or(""),
                           f->folder_visible()});
        // The thirteen folder types differ from one another, so sorting by type gives one definite
        // order.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.type < b.type; });
        return out;
    }
};

TEST_F(AllAccountsTest, FirstStartCreatesTheEntryWithItsThirteenFolders) {
    start();
    write([&](transaction& tx) {
        auto accounts = tx.fetch<VKOAccount>();
        ASSERT_EQ(accounts.size(), 1u);
        auto& entry = accounts[0];
        EXPECT_EQ(entry->mail(), "All");
        EXPECT_EQ(entry->order(), -1);
        EXPECT_EQ(entry->name(), "All Accounts");
        EXPECT_EQ(entry->accountType(), 1);
        EXPECT_EQ(entry->accountState(), 1);
        // The last column is the initial visibility: Important and the five category folders, 300
        // to 304, start hidden, and the rest start visible.
        EXPECT_EQ(entry_folders(tx), (std::vector<folder_row>{
                                         {1, "Inbox", "INBOX", 1},
                                         {2, "Starred", "STARRED", 1},
                                         {3, "Sent", "SENT", 1},
                                         {4, "Draft", "DRAFT", 1},
                                         {5, "Spam", "SPAM", 1},
                                         {6, "Trash", "TRASH", 1},
                                         {8, "Important", "IMPORTANT", 0},
                                         {50, "ALL MAIL", "ALL MAIL", 1},
                                         {300, "Personal", "PERSONAL", 0},
                                         {301, "Updates", "UPDATES", 0},
                                         {302, "Social", "SOCIAL", 0},
                                         {303, "Promotions", "PROMOTIONS", 0},
                                         {304, "Forums", "FORUMS", 0},
                                     }));
    });
}

// Covers three kinds of damage between two starts: a removed folder comes back, overwritten names
// are restored, and state and visibility stay as they were set.
TEST_F(AllAccountsTest, LaterStartsRecreateOnlyWhatIsMissingAndRename) {
    start();
    // Remembered so that the inbox can be shown to be the same row later, not a new one of the
    // same type.
    std::int64_t inbox_id = 0;
    write([&](transaction& tx) {
        auto entry = tx.fetch_one<VKOAccount>(key("accountType") == 1);
        for (auto& f : entry->folders()) {
            if (f->folderType() == raw_value(folder_type::social)) tx.remove(f);
            if (f->folderType() == raw_value(folder_type::inbox)) {
                inbox_id = f->row_id();
                f->set_name("stale");
                f->set_folder_visible(0);  // the user hid it
            }
        }
        entry->set_name("stale");
        entry->set_accountState(0);
    });
    start();
    write([&](transaction& tx) {
        EXPECT_EQ(tx.count<VKOAccount>(), 1);
        // One of thirteen folders was removed, so exactly one must be added. A start that created
        // the whole set again would leave 25.
        EXPECT_EQ(tx.count<VKOFolder>(), 13);
        auto entry = tx.fetch_one<VKOAccount>(key("accountType") == 1);
        EXPECT_EQ(entry->name(), "All Accounts");
        EXPECT_EQ(entry->accountState(), 0) << "the visibility step owns the state";
        auto social = VKOAccountFolderUtility::folder_of_type(*entry, folder_type::social);
        ASSERT_TRUE(social);
        // The recreated folder must carry its label again, not just its type.
        EXPECT_EQ(social->gmailLabelId(), "SOCIAL");
        auto inbox = VKOAccountFolderUtility::folder_of_type(*entry, folder_type::inbox);
        // The row is repaired in place: same id, name back from "stale" to "Inbox", but visibility
        // still 0 although a new inbox starts with 1.
        EXPECT_EQ(inbox->row_id(), inbox_id);
        EXPECT_EQ(inbox->name(), "Inbox");
        EXPECT_EQ(inbox->folder_visible(), 0);
    });
}

}  // namespace
