/*
 * Fills a store, runs the clean-up operation on it and checks which rows are left. Two kinds of
 * rows are covered: threads whose messages have no folder, and finished actions. Both are judged
 * by updateDate against a fixed clock and taken newest first up to a limit for each run. The tests
 * that run the operation commit their rows in one transaction, call run(), then read the result in
 * another. Ages are written after messages or sub-actions are attached, so the wanted date is the
 * last one set. The last test checks the folder lookup by label id without running the operation.
 */
#include "store/cleanup.h"

#include <gtest/gtest.h>

#include "tests/support/mail_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

class CleanupTest : public MailStoreTest {
  protected:
    // The clean-up's "now".
    static date now() { return at(1000); }

    // A failed ASSERT returns from this helper only, so the calling test still goes on to its own
    // checks. Of the tests that use the default limit, only the one with 150 threads reaches it.
    void run(std::int64_t limit = 100) {
        auto op = std::make_shared<VKOCleanFolderlessMessagesActionDataOperation>();
        op->limit = limit;
        // With a fixed clock a row dated 23 hours back stays 23 hours old however long the test
        // takes, so ages close to the cutoff give the same result on each run.
        op->now = &CleanupTest::now;
        run_operation(op);
        ASSERT_FALSE(op->error());
    }

    // A thread whose only message lost every label, last changed `hours` before now.
    static std::shared_ptr<VKOThread> folderless_thread(transaction& tx,
                                                        const std::shared_ptr<VKOAccount>& a,
                                                        const std::string& id, double hours) {
        auto thread = add_message(tx, a, id, at(), {})->thread();
        // Hours may be fractional: 25 + 30 / 60.0 is 25.5 hours, or 91800 seconds. The cast drops
        // any part of a second.
        thread->set_updateDate(now() - std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::duration<double, std::ratio<3600>>(hours)));
        return thread;
    }

    std::vector<std::string> thread_ids() {
        std::vector<std::string> ids;
        write([&](transaction& tx) {
            // Sorting by id lets a test compare the whole list whatever the insertion order. A
            // thread without an id shows up as "?" instead of being dropped.
            for (auto& t : tx.fetch<VKOThread>({}, {{"gmailThreadId", true}}))
                ids.push_back(t->gmailThreadId().value_or("?"));
        });
        return ids;
    }
};

TEST_F(CleanupTest, FolderlessThreadsGoAfterADay) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        // 23 and 25 hours lie on either side of the one-day cutoff, so of these two only "old" may
        // go.
        folderless_thread(tx, a, "fresh", 23);
        folderless_thread(tx, a, "old", 25);
        auto kept = folderless_thread(tx, a, "draft", 25);
        // Joins the thread made just above, which then holds one ordinary folderless message and
        // one locally deleted draft. Its date is set again below, so that it is the draft and not
        // a recent change that keeps the thread.
        auto draft = add_message<VKOLocalMessage>(tx, a, "draft", at(), {});
        draft->set_local_deleted_draft(1);
        kept->set_updateDate(now() - std::chrono::hours(25));
        // Twice the cutoff age but still in the inbox: age alone must not delete a thread.
        auto filed = add_message(tx, a, "filed", at(), {folder_type::inbox})->thread();
        filed->set_updateDate(now() - std::chrono::hours(48));
    });
    run();
    EXPECT_EQ(thread_ids(), (std::vector<std::string>{"draft", "filed", "fresh"}));
    write([&](transaction& tx) {
        // The locally deleted draft keeps its thread; the other message went.
        auto thread = tx.fetch_one<VKOThread>(key("gmailThreadId") == "draft");
        ASSERT_TRUE(thread);
        auto messages = thread->messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->local_deleted_draft(), 1);
        // The three are the messages of "fresh" and "filed" and the local draft.
        EXPECT_EQ(tx.count<VKOMessage>(), 3);
    });
}

TEST_F(CleanupTest, OneRunTakesTheMostRecentlyUpdatedThreadsUpToTheLimit) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        // t000 is the most recently updated.
        for (int i = 0; i < 150; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "t%03d", i);
            // Each thread is one minute older than the one before, from 25 hours for t000 to about
            // 27.5 for t149. All are past the cutoff, so only the limit can spare one.
            folderless_thread(tx, a, id, 25 + i / 60.0);
        }
    });
    run();
    auto left = thread_ids();
    ASSERT_EQ(left.size(), 50u);
    EXPECT_EQ(left.front(), "t100");
    EXPECT_EQ(left.back(), "t149");
    // The second run finds 50 threads, fewer than the limit, and empties the store. What one run
    // leaves is picked up by the next.
    run();
    EXPECT_TRUE(thread_ids().empty());
}

TEST_F(CleanupTest, OnlyFinishedTopLevelActionsAreDeleted) {
    struct action_case {
        const char* name;
        vko_action_run_state state;
        int retry = 0;
        // Goes on the sub-action, or on the action itself when `single` is set.
        bool retryable_sub = false;
        int age_hours = 48;
        // A command of one row, retryable itself, without sub-actions.
        bool single = false;
    };
    // Retry counts of 4 and 5 mark the boundary: a failed action with something retryable is kept
    // at 4 and deleted at 5. With nothing retryable it goes even at 0.
    const action_case cases[] = {
        {"done", vko_action_run_state::done},
        {"canceled", vko_action_run_state::canceled},
        {"failed, tried five times", vko_action_run_state::failed, 5, true},
        {"failed, nothing retryable", vko_action_run_state::failed, 0, false},
        {"failed, retry left", vko_action_run_state::failed, 4, true},
        {"created", vko_action_run_state::created},
        {"running", vko_action_run_state::running},
        {"retrying", vko_action_run_state::retryng, 1, true},
        {"done yesterday", vko_action_run_state::done, 0, false, 23},
        {"failed single command, retry left", vko_action_run_state::failed, 2, true, 48, true},
        {"failed single command, tried five times", vko_action_run_state::failed, 5, true, 48,
         true},
    };
    write([&](transaction& tx) {
        for (auto& c : cases) {
            auto action = tx.insert<VKOAction>();
            action->set_action_error(std::string(c.name));
            action->set_action_run_state(raw_value(c.state));
            action->set_action_retry(c.retry);
            action->set_updateDate(now() - std::chrono::hours(c.age_hours));
            if (c.single) {
                action->set_action_is_retryable(c.retryable_sub ? 1 : 0);
                continue;
            }
            auto sub = tx.insert<VKOAction>();
            sub->set_action_error(std::string(c.name) + " (sub)");
            sub->set_action_has_parent(1);
            sub->set_action_is_retryable(c.retryable_sub ? 1 : 0);
            // Each sub-action is done and as old as its parent, so it would qualify by itself.
            // Those of kept actions survive only because the clean-up picks top-level actions.
            sub->set_action_run_state(raw_value(vko_action_run_state::done));
            sub->set_parent_action(action);
            for (auto& row : {action, sub})
                row->set_updateDate(now() - std::chrono::hours(c.age_hours));
        }
    });
    run();
    std::vector<std::string> left;
    write([&](transaction& tx) {
        for (auto& a : tx.fetch<VKOAction>(key("action_has_parent") == 0, {{"action_error", true}}))
            left.push_back(a->action_error().value_or("?"));
        // The sub-actions of the kept actions stay with them.
        EXPECT_EQ(tx.count<VKOAction>(key("action_has_parent") == 1), 5);
    });
    // The order is that of the text sort: a space comes before a comma, so "failed single"
    // precedes "failed,".
    EXPECT_EQ(left, (std::vector<std::string>{"created", "done yesterday",
                                              "failed single command, retry left",
                                              "failed, retry left", "retrying", "running"}));
}

TEST_F(CleanupTest, ActionsAreDeletedUpToTheLimitNewestFirst) {
    write([&](transaction& tx) {
        for (int i = 0; i < 3; ++i) {
            auto action = tx.insert<VKOAction>();
            action->set_action_error("a" + std::to_string(i));
            action->set_action_run_state(raw_value(vko_action_run_state::done));
            action->set_updateDate(now() - std::chrono::hours(30 + i));
        }
        // A failed action that will be retried does not use up the limit.
        auto pending = tx.insert<VKOAction>();
        pending->set_action_error("pending");
        pending->set_action_run_state(raw_value(vko_action_run_state::failed));
        auto sub = tx.insert<VKOAction>();
        sub->set_action_error("pending (sub)");
        sub->set_action_has_parent(1);
        sub->set_action_is_retryable(1);
        sub->set_parent_action(pending);
        // At 29 hours this is the newest action, so it is met before a0. If it took one of the two
        // places, a1 would be left as well.
        pending->set_updateDate(now() - std::chrono::hours(29));
    });
    run(2);
    write([&](transaction& tx) {
        std::vector<std::string> left;
        for (auto& a : tx.fetch<VKOAction>({}, {{"action_error", true}}))
            left.push_back(a->action_error().value_or("?"));
        // a0 and a1, 30 and 31 hours old, filled the limit of 2. The 32-hour-old a2 waits for
        // another run.
        EXPECT_EQ(left, (std::vector<std::string>{"a2", "pending", "pending (sub)"}));
    });
}

TEST_F(CleanupTest, FolderByLabelIdIsTheFirstExactMatch) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto first = make_folder(tx, a, folder_type::generic, "Label_1");
        auto second = make_folder(tx, a, folder_type::generic, "Label_1");
        auto unnamed = tx.insert<VKOFolder>();
        // The folder without a label id comes first, so the search has to pass over it. The two
        // that share an id show that list order decides.
        VKOFolderList folders{unnamed, first, second};
        EXPECT_EQ(find_folder_by_label_id(folders, "Label_1"), first);
        EXPECT_FALSE(find_folder_by_label_id(folders, "label_1"));
        EXPECT_FALSE(find_folder_by_label_id({}, "Label_1"));
    });
}

}  // namespace
