/*
 * Checks the query behind the thread list: which sort rows it selects for the chosen account and
 * folder, with or without a search, and in what order. A fixed selection stands in for the
 * window's, and the query utility turns it into a predicate and then a fetch request. One test
 * compares the predicate as text, and another runs the request over a small set of accounts, so
 * the wording and the effect are checked apart. Both build the same data first and then change the
 * selection step by step.
 */
#include "store/thread_sort_query.h"

#include <gtest/gtest.h>

#include "store/sort_thread_utility.h"
#include "tests/support/mail_fixture.h"

using namespace kova_test;

namespace {

// Both pointers start out null, so a fresh object stands for a window in which nothing is
// selected.
struct fixed_selection : VKOAccountSelection {
    std::shared_ptr<VKOAccount> account;
    std::shared_ptr<VKOFolder> folder;
    std::shared_ptr<VKOAccount> my_selected_account() const override { return account; }
    std::shared_ptr<VKOFolder> my_selected_folder() const override { return folder; }
};

// Writes an object as the predicate text does, entity name and row id, so that expected strings
// need no fixed ids.
std::string row_ref(const std::shared_ptr<platform::entity::object>& o) {
    return o->entity().name() + "(" + std::to_string(o->row_id()) + ")";
}

class ThreadSortQueryTest : public MailStoreTest {
  protected:
    // a (enabled): t1 inbox, t2 inbox (older), t3 inbox and trash, t4 trash,
    // t5 spam, t6 inbox with a pending trash; b (enabled): t7 inbox;
    // c (disabled): t8 inbox; d (no all-mail folder): t9 inbox. Threads t1,
    // t3, t7, t8 and t9 carry search number 7.
    void build(transaction& tx) {
        a = make_account(tx, "a@example.com");
        b = make_account(tx, "b@example.com");
        c = make_account(tx, "c@example.com");
        c->set_accountState(raw_value(account_state::disabled));
        d = make_account(tx, "d@example.com", false);
        entry = tx.insert<VKOAccount>();
        // The all-accounts entry has folders but no threads of its own. Selecting one of them
        // lists rows of other accounts by folder type, as the query tests below show.
        entry->set_accountType(raw_value(account_type::all));
        entry->set_order(-1);
        make_folder(tx, entry, folder_type::inbox, "Inbox");
        make_folder(tx, entry, folder_type::all_mail, "ALL MAIL");

        // The hours decide the list order. They don't follow the order of insertion (t5 at 4 hours
        // comes after t4 at 2), so a list in insertion order would fail.
        auto add = [&](auto& account, const char* id, int hours,
                       std::initializer_list<folder_type> types, bool searched = false) {
            auto thread = add_message(tx, account, id, at(hours), types)->thread();
            if (searched) thread->set_search_index(7);
            return thread;
        };
        add(a, "t1", 5, {folder_type::inbox}, true);
        add(a, "t2", 1, {folder_type::inbox});
        add(a, "t3", 3, {folder_type::inbox, folder_type::trash}, true);
        add(a, "t4", 2, {folder_type::trash});
        add(a, "t5", 4, {folder_type::spam});
        auto t6 = add(a, "t6", 6, {folder_type::inbox});
        add(b, "t7", 7, {folder_type::inbox}, true);
        add(c, "t8", 8, {folder_type::inbox}, true);
        add(d, "t9", 9, {folder_type::inbox}, true);

        auto trash = tx.insert<VKOAction>();
        trash->set_action_type(std::string(action_type_raw_value(vko_action_type::trash)));
        trash->set_action_is_retryable(1);
        trash->set_action_temp_remove_folder(1);
        trash->add_action_threads(t6);
        // The action hides t6's inbox row once it is applied. Without this call t6, at 6 hours,
        // would head a's inbox list.
        VKOSortThreadUtility::apply_pending_actions(*t6);
    }

    std::vector<std::string> listed(transaction& tx, std::optional<std::int64_t> search) {
        // The request runs in the caller's transaction, which is where build has just put its
        // data. Ids are collected in the order fetched, so comparing the lists checks the sorting
        // too.
        auto fetch = VKOThreadSortQueryUtility::thread_list_clauses(selection, search);
        std::vector<std::string> ids;
        for (auto& o : tx.fetch(fetch.request)) {
            auto row = std::static_pointer_cast<VKOThreadSort>(o);
            ids.push_back(row->thread()->gmailThreadId().value_or("?"));
        }
        return ids;
    }

    void select(std::shared_ptr<VKOAccount> account, std::shared_ptr<VKOFolder> folder) {
        selection.account = std::move(account);
        selection.folder = std::move(folder);
    }

    std::string text(std::optional<std::int64_t> search) {
        return VKOThreadSortQueryUtility::thread_list_predicate(selection, search).text();
    }

    std::shared_ptr<VKOAccount> a, b, c, d, entry;
    fixed_selection selection;
};

// Compares whole strings, so the order of the terms counts as well as their content. A change in
// the predicate's wording has to be repeated here even when it selects the same rows.
TEST_F(ThreadSortQueryTest, PredicateTermsFollowTheSelection) {
    write([&](transaction& tx) {
        build(tx);
        const std::string flags_trash = "message.trash = 0 AND thread.is_thread_trash = 0";
        select(a, folder(a, folder_type::inbox));
        EXPECT_EQ(text(std::nullopt),
                  "action_removed = 0 AND folder = " + row_ref(folder(a, folder_type::inbox)) +
                      " AND message.spam = 0 AND message.trash = 0"
                      " AND thread.is_thread_spam = 0 AND thread.is_thread_trash = 0");
        // A search replaces the selected folder by the account's all-mail folder and adds the
        // search number. The inbox selection is otherwise forgotten, so hits outside the inbox can
        // be found.
        EXPECT_EQ(text(7),
                  "action_removed = 0 AND folder = " + row_ref(folder(a, folder_type::all_mail)) +
                      " AND message.spam = 0 AND message.trash = 0"
                      " AND thread.is_thread_spam = 0 AND thread.is_thread_trash = 0"
                      " AND thread.search_index = 7");

        // The trash view drops the two trash terms, which would empty it, but still leaves out
        // spam. The spam view below does the reverse.
        selection.folder = folder(a, folder_type::trash);
        EXPECT_EQ(text(std::nullopt),
                  "action_removed = 0 AND folder = " + row_ref(folder(a, folder_type::trash)) +
                      " AND message.spam = 0 AND thread.is_thread_spam = 0");
        selection.folder = folder(a, folder_type::spam);
        EXPECT_EQ(text(std::nullopt),
                  "action_removed = 0 AND folder = " + row_ref(folder(a, folder_type::spam)) +
                      " AND " + flags_trash);

        // For the all-accounts entry the folder's type is compared instead of the folder itself, 1
        // for the inbox and 50 for all mail, and the account has to be enabled (state 1).
        select(entry, folder(entry, folder_type::inbox));
        EXPECT_EQ(text(std::nullopt),
                  "action_removed = 0 AND folder.account.accountState = 1 AND folder.folderType = "
                  "1 AND message.spam = 0 AND message.trash = 0 AND thread.is_thread_spam = 0 AND "
                  "thread.is_thread_trash = 0");
        EXPECT_EQ(text(7),
                  "action_removed = 0 AND folder.account.accountState = 1 AND folder.folderType = "
                  "50 AND message.spam = 0 AND message.trash = 0 AND thread.is_thread_spam = 0 "
                  "AND thread.is_thread_trash = 0 AND thread.search_index = 7");

        // Account d has no all-mail folder to search in, so the term falls back to any row whose
        // folder belongs to d.
        select(d, folder(d, folder_type::inbox));
        EXPECT_EQ(text(7), "action_removed = 0 AND folder.account = " + row_ref(d) +
                               " AND message.spam = 0 AND message.trash = 0"
                               " AND thread.is_thread_spam = 0 AND thread.is_thread_trash = 0"
                               " AND thread.search_index = 7");

        select(nullptr, nullptr);
        EXPECT_EQ(text(std::nullopt), "FALSEPREDICATE");
        // An account without a folder is not enough: even a search then gives the predicate that
        // matches nothing.
        selection.account = a;
        EXPECT_EQ(text(7), "FALSEPREDICATE");
    });
}

TEST_F(ThreadSortQueryTest, ListsShowTheSelectedRowsNewestFirst) {
    write([&](transaction& tx) {
        build(tx);
        using list = std::vector<std::string>;
        select(a, folder(a, folder_type::inbox));
        EXPECT_EQ(listed(tx, std::nullopt), (list{"t1", "t2"}))
            << "t3 is trashed, t6 hidden by its pending trash";
        EXPECT_EQ(listed(tx, 7), (list{"t1"})) << "search: a's all-mail rows only";

        selection.folder = folder(a, folder_type::trash);
        // t3 is in the inbox too, but one trashed message marks its thread as trashed. That keeps
        // it out of the inbox list and puts it here, ahead of t4 by 3 hours to 2.
        EXPECT_EQ(listed(tx, std::nullopt), (list{"t3", "t4"}));
        selection.folder = folder(a, folder_type::spam);
        EXPECT_EQ(listed(tx, std::nullopt), (list{"t5"}));

        select(entry, folder(entry, folder_type::inbox));
        // The accounts are merged by date: 9, 7, 5 and 1 hours. t8, at 8 hours, belongs to the
        // disabled account, and t3 and t6 drop out as they do in a's own inbox.
        EXPECT_EQ(listed(tx, std::nullopt), (list{"t9", "t7", "t1", "t2"}))
            << "the disabled account's inbox stays out";
        selection.folder = folder(entry, folder_type::all_mail);
        // t9 carries the search number but isn't found from here: the search asks for rows of type
        // 50, and its account has no all-mail folder to give it one. Selecting d itself, below,
        // does find it.
        EXPECT_EQ(listed(tx, 7), (list{"t7", "t1"}));

        select(d, folder(d, folder_type::inbox));
        EXPECT_EQ(listed(tx, 7), (list{"t9"})) << "no all-mail folder: still only d's rows";

        select(nullptr, nullptr);
        EXPECT_TRUE(listed(tx, std::nullopt).empty()) << "no selection lists nothing";
    });
}

// The settings come with the request even when nothing is selected. Prefetch names the relations
// read along with the rows, and the comparison depends on their order.
TEST_F(ThreadSortQueryTest, ClausesOrderByDateWithTheListSettings) {
    fixed_selection none;
    auto fetch = VKOThreadSortQueryUtility::thread_list_clauses(none, std::nullopt);
    EXPECT_EQ(fetch.request.text(), "VKOThreadSort WHERE FALSEPREDICATE ORDER BY date DESC");
    EXPECT_EQ(fetch.batch_size, 20);
    EXPECT_EQ(fetch.prefetch,
              (std::vector<std::string>{"thread", "thread.messages", "message", "message.from",
                                        "message.subject", "message.snippet"}));
    EXPECT_FALSE(fetch.returns_objects_as_faults);
}

}  // namespace
