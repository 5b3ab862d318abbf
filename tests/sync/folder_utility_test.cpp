// Folder rows made from labels, their display, and the reset of a folder's
// membership.
#include <gtest/gtest.h>

#include "sync/folder_unroll.h"
#include "sync/folder_utility.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {
namespace {

class FolderUtilityTest : public MailStoreTest {};

TEST_F(FolderUtilityTest, LabelsBecomeFolders) {
    struct row {
        const char* id;
        std::optional<std::string> name;
        folder_type type;
        int visible;
        std::optional<std::string> path;
        std::string short_name;
    };
    // The type follows from the label's id, matched with its case: "INBOX" is the inbox, "inbox" a
    // plain folder. The path is the full name and the short name what follows the last slash, so
    // "Work/Clients/2024" gives "2024" and "Trailing/" gives an empty one. Without a name the path
    // stays unset, while the short name is empty.
    const row rows[] = {
        {"INBOX", "INBOX", folder_type::inbox, 1, "INBOX", "INBOX"},
        {"inbox", "inbox", folder_type::generic, 0, "inbox", "inbox"},
        {"IMPORTANT", "IMPORTANT", folder_type::important, 0, "IMPORTANT", "IMPORTANT"},
        {"CATEGORY_SOCIAL", "CATEGORY_SOCIAL", folder_type::social, 0, "CATEGORY_SOCIAL",
         "CATEGORY_SOCIAL"},
        {"CHAT", "CHAT", folder_type::generic, 0, "CHAT", "CHAT"},
        {"Label_7", "Work/Clients/2024", folder_type::generic, 0, "Work/Clients/2024", "2024"},
        {"Label_8", "Trailing/", folder_type::generic, 0, "Trailing/", ""},
        {"Label_9", std::nullopt, folder_type::generic, 0, std::nullopt, ""},
    };
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        for (const auto& r : rows) {
            SCOPED_TRACE(r.id);
            VKOGmailLabel label;
            label.id = r.id;
            label.name = r.name;
            label.messagesTotal = 4;
            label.threadsUnread = 1;
            auto f = VKOFolderUtility::folder_from_label(account, label, tx);
            EXPECT_EQ(f->folderType(), raw_value(r.type));
            EXPECT_EQ(f->folder_visible(), r.visible);
            EXPECT_EQ(f->path(), r.path);
            EXPECT_EQ(f->name(), r.short_name);
            EXPECT_EQ(f->gmailMessagesTotal(), 4);
            EXPECT_EQ(f->gmailThreadsUnread(), 1);
            EXPECT_EQ(f->account(), account);

            // A later answer with other counters: a missing one keeps its value.
            VKOGmailLabel later;
            // Only the unread count is set here. The total of 4 from the first label must stay,
            // and not fall to 0.
            later.messagesUnread = 2;
            VKOFolderUtility::update_counters(*f, later);
            EXPECT_EQ(f->gmailMessagesTotal(), 4);
            EXPECT_EQ(f->gmailMessagesUnread(), 2);
        }
    });
    // Counters that are not JSON integers, or do not fit, are absent.
    auto parsed = VKOGmailLabel::from_json(nlohmann::json::parse(
        R"({"id":"X","name":1,"messagesTotal":"5","threadsTotal":18446744073709551615,"color":"red"})"));
    // The id is the one usable field. The name is a number, "5" is text, 18446744073709551615 is
    // one less than 2 to the 64th and too big for a signed 64-bit counter, and the colour is no
    // object. Each is left unset without failing the label.
    EXPECT_EQ(parsed.id, "X");
    EXPECT_FALSE(parsed.name);
    EXPECT_FALSE(parsed.messagesTotal);
    EXPECT_FALSE(parsed.threadsTotal);
    EXPECT_FALSE(parsed.color);
    // An object where the array of labels should be reads as no labels, without an exception.
    EXPECT_TRUE(VKOGmailLabel::list_from_json(nlohmann::json::parse(R"({"labels":{}})")).empty());
}

TEST_F(FolderUtilityTest, DisplayNamesAndIcons) {
    struct row {
        // A plain number and not the enum, so that a row can hold 999, a type the enum does not
        // know.
        std::int16_t type;
        std::optional<std::string> path;
        std::string name, icon;
    };
    // Standard folders are named by their type, so "ALL MAIL" shows as "All Mail". Generic ones
    // show their path: an empty path stays empty, while a missing one becomes "Unknown". Type 999
    // gives "Unknown" even though it has a path.
    const row rows[] = {
        {raw_value(folder_type::inbox), "INBOX", "Inbox", "f_inbox"},
        {raw_value(folder_type::draft), "DRAFT", "Draft", "f_drafts"},
        {raw_value(folder_type::all_mail), "ALL MAIL", "All Mail", "f_allmail"},
        {raw_value(folder_type::forums), "CATEGORY_FORUMS", "Forums", "f_forum"},
        {raw_value(folder_type::generic), "Work/Clients", "Work/Clients", "folder"},
        {raw_value(folder_type::generic), "", "", "folder"},
        {raw_value(folder_type::generic), std::nullopt, "Unknown", "folder"},
        {999, "X", "Unknown", "folder"},
    };
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        for (const auto& r : rows) {
            auto f = make_folder(tx, account, folder_type::generic, "p");
            f->set_folderType(r.type);
            f->set_path(r.path);
            EXPECT_EQ(VKOFolderUtility::display_name(f), r.name);
            EXPECT_EQ(VKOFolderUtility::folder_icon(*f), r.icon);
        }
    });
    EXPECT_EQ(VKOFolderUtility::display_name(nullptr), "Unknown");
}

TEST_F(FolderUtilityTest, CounterFoldersInTheirOrder) {
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        // With Spam gone the list closes up: a missing folder is skipped and the others keep their
        // order.
        tx.remove(folder(account, folder_type::spam));
        std::vector<std::string> paths;
        for (auto& f : VKOFolderUtility::counter_folders(*account)) paths.push_back(*f->path());
        EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", "STARRED", "DRAFT", "TRASH", "SENT"}));
    });
}

TEST_F(FolderUtilityTest, ResyncEmptiesTheFolderAndKeepsTheMessages) {
    std::shared_ptr<VKOMessage> both, only_work;
    std::shared_ptr<VKOLocalMessage> draft, unsent, open, local_in_work;
    std::shared_ptr<VKOFolder> work, drafts, inbox;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        work = folder(account, folder_type::generic);
        drafts = folder(account, folder_type::draft);
        inbox = folder(account, folder_type::inbox);
        // Any value other than 0 will do, as the resync has to set it back to 0.
        work->set_gmailHistoryId(900);
        both = add_message(tx, account, "t1", at(1), {folder_type::inbox, folder_type::generic});
        only_work = add_message(tx, account, "t2", at(2), {folder_type::generic});
        draft = add_message<VKOLocalMessage>(tx, account, "t3", at(3), {folder_type::draft});
        // This draft is on the server and not being edited, so a resync of Drafts may give it up.
        // The other two each lack one half of that: "unsent" is not marked online, and "open" does
        // not have its editing mark cleared.
        draft->set_draft_is_online(1);
        draft->set_local_editing_draft(0);
        unsent = add_message<VKOLocalMessage>(tx, account, "t5", at(5), {folder_type::draft});
        open = add_message<VKOLocalMessage>(tx, account, "t6", at(6), {folder_type::draft});
        open->set_draft_is_online(1);
        local_in_work = add_message<VKOLocalMessage>(tx, account, "t4", at(4),
                                                     {folder_type::inbox, folder_type::generic});
        VKOFolderUtility::resync_folder(*work, tx);
    });
    write([&](transaction& tx) {
        // The objects belong to the earlier transaction, so each row is looked up again in this
        // one before it is read.
        auto w = existing_in(tx, work);
        EXPECT_EQ(w->gmailHistoryId(), 0u);
        EXPECT_TRUE(w->messages().empty());
        EXPECT_TRUE(w->threads().empty());
        EXPECT_TRUE(w->sort_threads().empty());
        auto b = existing_in(tx, both);
        ASSERT_TRUE(b);
        // The message leaves Work but stays in the inbox, and its thread keeps the row that shows
        // it there.
        EXPECT_EQ(b->folders().size(), 1u);
        EXPECT_TRUE(row(*b->thread(), existing_in(tx, inbox)));
        // A message whose last folder was emptied still exists, just without folders.
        ASSERT_TRUE(existing_in(tx, only_work));
        EXPECT_TRUE(existing_in(tx, only_work)->folders().empty());
        EXPECT_EQ(existing_in(tx, local_in_work)->local_deleted_draft(), 1)
            << "a local message directly in the folder";
        // The draft was not in Work, so emptying Work must leave it alone.
        EXPECT_EQ(existing_in(tx, draft)->local_deleted_draft(), 0);

        VKOFolderUtility::resync_folder(*existing_in(tx, drafts), tx);
        auto d = existing_in(tx, draft);
        // The draft is marked deleted and no longer counts as online; its row stays in the
        // database.
        EXPECT_EQ(d->local_deleted_draft(), 1);
        EXPECT_EQ(d->draft_is_online(), 0);
        // Changes Gmail never had, or may not have yet, are not given up to
        // its listing.
        for (const auto& kept : {unsent, open}) {
            // Both must come through unmarked, with their threads still listed in Drafts.
            auto u = existing_in(tx, kept);
            EXPECT_EQ(u->local_deleted_draft(), 0);
            EXPECT_TRUE(row(*u->thread(), existing_in(tx, drafts))) << "still shown in Drafts";
        }
    });
}

}  // namespace
}  // namespace kova_test
