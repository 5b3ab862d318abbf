/*
 * Checks how a thread's sort rows, one for a folder the thread is listed in, follow its messages,
 * labels and pending actions. The store tests work inside a write transaction: they build an
 * account, add messages through the fixture, change labels or actions, then read the rows back by
 * folder. A row names the newest message of the thread in its folder and, as its inverse, the
 * oldest one. Actions act on rows through a hidden flag that is refreshed when
 * apply_pending_actions runs, so a test that edits an action calls it again before reading. The
 * last test covers the day number that rows store beside their dates.
 */
#include "store/sort_thread_utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/mail_fixture.h"

using namespace kova_test;

namespace {

class SortThreadUtilityTest : public MailStoreTest {
  protected:
    // The defaults describe a pending action that hides rows: just created, no retry used,
    // retryable, allowed to run and set to take folders away. Cases fill the fields by position
    // and stop at the last one they change, so reordering the fields would silently change what
    // the cases mean.
    struct action_case {
        const char* name;
        vko_action_type type;
        vko_action_run_state state = vko_action_run_state::created;
        int retry = 0;
        int retryable = 1;
        int no_run = 0;
        int temp_remove = 1;
    };

    static std::shared_ptr<VKOAction> add_action(transaction& tx, const VKOThreadList& threads,
                                                 const action_case& c) {
        auto action = tx.insert<VKOAction>();
        action->set_action_type(std::string(action_type_raw_value(c.type)));
        action->set_action_run_state(raw_value(c.state));
        action->set_action_retry(c.retry);
        action->set_action_is_retryable(c.retryable);
        action->set_action_no_run(c.no_run);
        action->set_action_temp_remove_folder(c.temp_remove);
        // The links come first because apply_pending_actions gets the thread alone and has to
        // reach the action through it. An action edited after this helper returns needs another
        // apply call.
        for (auto& t : threads) action->add_action_threads(t);
        for (auto& t : threads) VKOSortThreadUtility::apply_pending_actions(*t);
        return action;
    }

    // The folder types of the thread's rows that a pending action hides.
    static std::vector<int> hidden_types(const VKOThread& thread) {
        std::vector<int> out;
        for (auto& r : thread.sort_threads())
            if (r->action_removed() == 1) out.push_back(r->folder()->folderType());
        // Sorting makes the result independent of the order in which the thread holds its rows, so
        // it can be compared with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Two labels give three rows: 1 is the inbox, 7 unread and 50 all mail. The last one comes from
// the account having an all-mail folder, not from a label on the message.
TEST_F(SortThreadUtilityTest, UnreadInboxMessageGetsInboxUnreadAndAllMailRows) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::unread});
        auto thread = m->thread();
        EXPECT_EQ(row_types(*thread), (std::vector<int>{1, 7, 50}));
        for (auto& r : thread->sort_threads()) {
            EXPECT_EQ(r->message(), m);
            // With one message in the thread, the newest and the oldest are the same, so both ends
            // of the row name it.
            EXPECT_EQ(r->inverse_message(), m);
            EXPECT_EQ(r->date(), at());
            EXPECT_EQ(r->day(), 20240131);
            // Gaining the unread row touches every row of the thread.
            EXPECT_TRUE(r->trigger_date()) << r->folder()->folderType();
        }
        EXPECT_EQ(row(*thread, folder(a, folder_type::inbox))->internal_date(), at());
        EXPECT_FALSE(row(*thread, folder(a, folder_type::all_mail))->internal_date())
            << "the all-mail row never carries an internal date";
    });
}

TEST_F(SortThreadUtilityTest, NewerMessageMovesTheRowAndOlderRowsKeepTheirInverse) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto first = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto thread = first->thread();
        auto inbox_row = row(*thread, folder(a, folder_type::inbox));
        // at() is noon UTC on 31 January 2024, so 30 hours later is 18:00 on 1 February. The two
        // messages therefore fall on different days, which tells day (20240201) apart from
        // inverse_day (20240131).
        auto second = add_message(tx, a, "t1", at(30), {folder_type::inbox});
        EXPECT_EQ(row(*thread, folder(a, folder_type::inbox)), inbox_row) << "row kept";
        // inbox_row was fetched before the second message came. It shows the new values because
        // the row object is updated in place, not replaced.
        EXPECT_EQ(inbox_row->message(), second);
        EXPECT_EQ(inbox_row->date(), at(30));
        EXPECT_EQ(inbox_row->internal_date(), at(30));
        EXPECT_EQ(inbox_row->day(), 20240201);
        EXPECT_EQ(inbox_row->inverse_message(), first);
        EXPECT_EQ(inbox_row->inverse_day(), 20240131);

        // Same date as the row's message: the row keeps what it has.
        add_message(tx, a, "t1", at(30), {folder_type::inbox});
        // A message has to be strictly newer to take the row over. With equal dates the one
        // already there wins, so the row doesn't switch between messages of the same time.
        EXPECT_EQ(inbox_row->message(), second);

        auto all_mail = row(*thread, folder(a, folder_type::all_mail));
        EXPECT_EQ(all_mail->message(), second);
        EXPECT_EQ(all_mail->inverse_message(), first);
    });
}

// Deleting a message differs from taking a label off it: here the row that named the message is
// replaced by a new object, while removing a folder keeps the row and changes what it names.
TEST_F(SortThreadUtilityTest, DeletedMessageGetsItsRowReplaced) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto older = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto newer = add_message(tx, a, "t1", at(1), {folder_type::inbox, folder_type::starred});
        auto thread = older->thread();
        auto old_row = row(*thread, folder(a, folder_type::inbox));
        VKOMessageUtility::delete_message(newer, tx);
        auto inbox_row = row(*thread, folder(a, folder_type::inbox));
        ASSERT_TRUE(inbox_row);
        // old_row is still held by the test, so the comparison is between two live objects and
        // can't be fooled by a reused address.
        EXPECT_NE(inbox_row, old_row);
        EXPECT_EQ(inbox_row->message(), older);
        // Type 2, starred, is missing because the deleted message was the only one with that
        // label. The inbox row survives through the older message.
        EXPECT_EQ(row_types(*thread), (std::vector<int>{1, 50}));
    });
}

// Follows one thread of three messages through a chain of label changes. Each step starts from the
// state the step before left, so the steps can't be reordered or dropped on their own.
TEST_F(SortThreadUtilityTest, RowsFollowTheNewestAndOldestMessagesStillInTheFolder) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto inbox = folder(a, folder_type::inbox);
        auto oldest = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::unread});
        auto middle = add_message(tx, a, "t1", at(1), {folder_type::inbox});
        auto newest = add_message(tx, a, "t1", at(2), {folder_type::inbox, folder_type::unread});
        auto thread = oldest->thread();
        auto inbox_row = row(*thread, inbox);
        // Later checks dereference inbox_row and compare against this starting point, so the test
        // stops here if it is wrong.
        ASSERT_EQ(inbox_row->message(), newest);

        // The newest message leaves the inbox: the row names the newest
        // message still there, with its dates, and keeps the thread listed.
        VKOMessageUtility::remove_folder(*newest, inbox, tx);
        EXPECT_EQ(row(*thread, inbox), inbox_row) << "the row is kept";
        EXPECT_EQ(inbox_row->message(), middle);
        EXPECT_EQ(inbox_row->date(), at(1));
        EXPECT_EQ(inbox_row->internal_date(), at(1));
        EXPECT_EQ(inbox_row->inverse_message(), oldest);

        // The oldest leaves too: the remaining message is both ends.
        VKOMessageUtility::remove_folder(*oldest, inbox, tx);
        // Only middle is left in the inbox, since newest left in the step before. The inverse
        // moves forward from at() to at(1) and meets it.
        EXPECT_EQ(inbox_row->message(), middle);
        EXPECT_EQ(inbox_row->inverse_message(), middle);
        EXPECT_EQ(inbox_row->inverse_date(), at(1));

        // The unread row's newest leaves the unread folder: the oldest
        // unread message stands for the thread there.
        auto unread_row = row(*thread, folder(a, folder_type::unread));
        // The oldest message lost its inbox label above but kept the unread one. Rows are worked
        // out folder by folder, so it can still stand for the thread here.
        VKOMessageUtility::remove_folder(*newest, folder(a, folder_type::unread), tx);
        EXPECT_EQ(unread_row->message(), oldest);

        // A message back in the folder that is the newest there again.
        newest->add_folders(inbox);
        VKOMessageUtility::update_flags_from_folders(*newest, tx);
        EXPECT_EQ(inbox_row->message(), newest);

        // The last message leaves: the row goes.
        VKOMessageUtility::remove_folder(*newest, inbox, tx);
        // newest has gone already, so middle is the last inbox message and its removal deletes the
        // row instead of pointing it elsewhere.
        VKOMessageUtility::remove_folder(*middle, inbox, tx);
        EXPECT_FALSE(row(*thread, inbox));
    });
}

TEST_F(SortThreadUtilityTest, ThreadLeftWithoutFoldersLosesEveryRow) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::important});
        auto thread = m->thread();
        // The result tells whether the removal left nothing: false while the important label
        // remains, true on the call that takes that label too. The all-mail row stays as long as
        // another folder holds the thread.
        EXPECT_FALSE(VKOMessageUtility::remove_folder(*m, folder(a, folder_type::inbox), tx));
        EXPECT_EQ(row_types(*thread), (std::vector<int>{8, 50}));
        EXPECT_TRUE(VKOMessageUtility::remove_folder(*m, folder(a, folder_type::important), tx));
        EXPECT_TRUE(row_types(*thread).empty()) << "the all-mail row goes last";
    });
}

TEST_F(SortThreadUtilityTest, AccountWithoutAllMailFolderHasNoAllMailRow) {
    write([&](transaction& tx) {
        // The false argument makes the account without an all-mail folder, so the inbox row stands
        // alone where the other tests also see type 50.
        auto a = make_account(tx, "me@example.com", false);
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
        EXPECT_EQ(row_types(*m->thread()), (std::vector<int>{1}));
    });
}

// Each case runs on a thread with rows for the inbox (1), trash (6), unread (7) and a generic
// folder (2000). Trash leaves the trash row visible, while delete and spam hide that one as well.
// The all-mail row, 50, is in none of the expected lists.
TEST_F(SortThreadUtilityTest, PendingActionsHideTheRowsTheyTakeAway) {
    const action_case hiding[] = {
        {"trash", vko_action_type::trash},
        {"delete", vko_action_type::delete_},
        {"spam", vko_action_type::mark_as_spam},
        {"failed, one retry left", vko_action_type::trash, vko_action_run_state::failed, 4},
    };
    // Keyed by the case name, so a case added above needs an entry here: at() throws when the name
    // is missing.
    const std::map<std::string, std::vector<int>> hidden = {
        {"trash", {1, 7, 2000}},
        {"delete", {1, 6, 7, 2000}},
        {"spam", {1, 6, 7, 2000}},
        {"failed, one retry left", {1, 7, 2000}},
    };
    for (auto& c : hiding) {
        SCOPED_TRACE(c.name);
        write([&](transaction& tx) {
            // The case name goes into the address to give each case an account of its own, so the
            // thread id t1 can be used again without meeting the thread of an earlier case.
            auto a = make_account(tx, std::string(c.name) + "@example.com");
            auto m = add_message(tx, a, "t1", at(),
                                 {folder_type::inbox, folder_type::unread, folder_type::generic});
            // A second message in the trash gives the thread a trash row, without which the trash
            // and delete cases would hide the same types.
            add_message(tx, a, "t1", at(1), {folder_type::trash});
            auto thread = m->thread();
            add_action(tx, {thread}, c);
            EXPECT_EQ(hidden_types(*thread), hidden.at(c.name));
            // A rebuild keeps them hidden while the action is pending.
            VKOSortThreadUtility::update_thread_sort(*thread, tx);
            EXPECT_EQ(hidden_types(*thread), hidden.at(c.name));
        });
    }
}

// Each case but the last changes what makes an action pending. Five retries used is the first
// count that hides nothing, since four still hides rows in the test above. Marking as read is
// pending, yet takes no folder away.
TEST_F(SortThreadUtilityTest, ActionsThatAreNotPendingHideNothing) {
    const action_case idle[] = {
        {"tried five times", vko_action_type::trash, vko_action_run_state::failed, 5},
        {"no run", vko_action_type::trash, vko_action_run_state::created, 0, 1, 1},
        {"keeps folder", vko_action_type::trash, vko_action_run_state::created, 0, 1, 0, 0},
        {"not retryable", vko_action_type::delete_, vko_action_run_state::failed, 0, 0},
        {"done", vko_action_type::delete_, vko_action_run_state::done},
        {"canceled", vko_action_type::delete_, vko_action_run_state::canceled},
        {"read", vko_action_type::mark_as_read},
    };
    for (auto& c : idle) {
        SCOPED_TRACE(c.name);
        write([&](transaction& tx) {
            auto a = make_account(tx, std::string(c.name) + "@example.com");
            auto thread = add_message(tx, a, "t1", at(), {folder_type::inbox})->thread();
            add_action(tx, {thread}, c);
            EXPECT_TRUE(hidden_types(*thread).empty());
        });
    }
}

TEST_F(SortThreadUtilityTest, FinishedActionShowsTheRowsAgain) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto thread = m->thread();
        auto action = add_action(tx, {thread}, {"move", vko_action_type::move_to});
        // A move hides the folders listed on the action. The helper applied the action before this
        // folder was added, so it is applied again below.
        action->add_action_folders_remove(folder(a, folder_type::inbox));
        VKOSortThreadUtility::apply_pending_actions(*thread);
        EXPECT_EQ(hidden_types(*thread), (std::vector<int>{1}));
        // A failed action stays pending while it may be retried, so both the state and the
        // retryable flag are changed. The rows come back when the action is applied again,
        // although it is still linked to the thread.
        action->set_action_run_state(raw_value(vko_action_run_state::failed));
        action->set_action_is_retryable(0);
        VKOSortThreadUtility::apply_pending_actions(*thread);
        EXPECT_TRUE(hidden_types(*thread).empty());
    });
}

// The three messages share the unread label but end differently: kept still has the inbox,
// archived is left with no folder, and the local draft is marked as deleted and no longer online.
TEST_F(SortThreadUtilityTest, MarkAsReadOnArchivedMessagesLeavesThemFolderless) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto kept = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::unread});
        auto archived = add_message(tx, a, "t1", at(1), {folder_type::unread});
        auto draft = add_message<VKOLocalMessage>(tx, a, "t1", at(2), {folder_type::unread});
        draft->set_draft_is_online(1);
        auto thread = kept->thread();
        EXPECT_EQ(row_types(*thread), (std::vector<int>{1, 7, 50}));

        VKOSortThreadUtility::apply_local_flag_action(*thread, vko_action_type::mark_as_read, tx);
        EXPECT_TRUE(archived->folders().empty());
        EXPECT_EQ(archived->unread(), 0);
        EXPECT_EQ(draft->local_deleted_draft(), 1);
        EXPECT_EQ(draft->draft_is_online(), 0);
        EXPECT_EQ(kept->unread(), 0);
        // The unread row, 7, goes with the last unread label. The inbox message alone keeps the
        // rows 1 and 50.
        EXPECT_EQ(row_types(*thread), (std::vector<int>{1, 50}));

        VKOSortThreadUtility::apply_local_flag_action(*thread, vko_action_type::mark_as_starred,
                                                      tx);
        EXPECT_EQ(kept->starred(), 1);
        EXPECT_EQ(kept->flagged(), 1);
        EXPECT_EQ(row_types(*thread), (std::vector<int>{1, 2, 50}));
    });
}

// A day number is written as year, month and day digits, and a missing date gives 0. Twelve hours
// after noon is midnight, which already counts as the new day, 20240201.
TEST(DayNumber, IsTheCalendarDayInTheCurrentTimeZone) {
    EXPECT_EQ(VKOSortThreadUtility::day_number(std::nullopt), 0);
    // The test process runs with TZ=UTC.
    EXPECT_EQ(VKOSortThreadUtility::day_number(at()), 20240131);
    EXPECT_EQ(VKOSortThreadUtility::day_number(at(12)), 20240201);

    // Two hours after midnight UTC it is still the 30th in New York. A
    // formatter is made per thread, in the zone current when it is made.
    std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "America/New_York", 1);
    std::int32_t new_york = 0;
    // at(-10) is 02:00 UTC on the 31st, which is 21:00 on the 30th in New York. The join has to
    // come before TZ is put back, since the new thread reads the zone while it runs.
    std::thread([&] { new_york = VKOSortThreadUtility::day_number(at(-10)); }).join();
    setenv("TZ", saved.c_str(), 1);
    EXPECT_EQ(new_york, 20240130);
    // This thread made its formatter earlier, under UTC, so the same moment still falls on the
    // 31st here.
    EXPECT_EQ(VKOSortThreadUtility::day_number(at(-10)), 20240131);
}

}  // namespace
