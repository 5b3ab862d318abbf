// Changes made on Gmail behind the client's back, followed by refreshes
// against the fake: each scenario ends with the store equal to the fake's
// mailbox, thread by thread and message by message, list rows included.
#include <gtest/gtest.h>

#include "store/model/model.h"
#include "store/sort_thread_utility.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/multi_refresh_operation.h"
#include "tests/support/mailbox_match.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

// Fixture posts, server-side changes and comparisons use this one mailbox, so what on_gmail alters
// is what store_matches_fake compares with the store afterwards.
const std::string k_mail = "carol@example.net";

// Tests here follow one pattern: post, refresh, assert that store and fake agree, change the
// mailbox through on_gmail, refresh again and compare. The first comparison matters, since without
// it a final match would not show that the later refresh did the work.
class RemoteChangesTest : public SyncTest {
  protected:
    // The base set-up comes first because carol comes from it, and the folders are listed before
    // folder_of looks the inbox up among them.
    void SetUp() override {
        SyncTest::SetUp();
        register_thread_list_sync();
        list_folders(carol);
        inbox = folder_of(carol, "INBOX");
    }

    // Returns the operation's error, or an empty optional on success, which is why callers write
    // ASSERT_FALSE(refresh(...)). The fourth argument of the refresh info is the search; leaving
    // it empty makes this a plain folder refresh.
    std::optional<VKOError> refresh(const std::shared_ptr<VKOFolder>& folder) {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            folder, std::nullopt, nullptr, std::nullopt, false, false);
        run(op);
        return op->error();
    }
    // The inbox, then every other folder with a label: what a user who
    // looks at each folder in turn would have refreshed.
    void refresh_all() {
        // ASSERT macros need a function returning void, and a failure here leaves refresh_all, not
        // the test that called it.
        ASSERT_FALSE(refresh(inbox));
        std::vector<std::shared_ptr<VKOFolder>> others;
        // The folders are gathered inside the write and refreshed after it has ended, so no
        // refresh runs within this open transaction.
        write([&](transaction& tx) {
            // The inbox is skipped because it has just been refreshed. It is compared through
            // existing_in, so that both sides are this transaction's own objects.
            for (auto& f : existing_in(tx, carol)->folders())
                if (f->gmailLabelId() && f != existing_in(tx, inbox) &&
                    f->folderType() != raw_value(folder_type::all_mail))
                    others.push_back(f);
        });
        for (auto& f : others) ASSERT_FALSE(refresh(f)) << f->gmailLabelId().value_or("");
    }

    // A thread of two messages in the inbox, a minute apart; the newer one
    // carries `newer_labels`.
    std::pair<posted, posted> two_message_thread(const std::string& subject,
                                                 std::vector<std::string> newer_labels = {
                                                     "INBOX", "UNREAD"}) {
        // The first post opens the thread; passing its thread id to the second makes that one a
        // reply in the same thread.
        auto older = post(k_mail, subject, {"INBOX", "UNREAD"}, k_start + stamp_);
        auto newer = post(k_mail, "Re: " + subject, std::move(newer_labels),
                          k_start + stamp_ + k_minute, older.thread);
        // Moves past both messages so that threads do not share times: the first call posts at
        // offsets 0 and 1 minute, the next at 2 and 3.
        stamp_ += 2 * k_minute;
        return {older, newer};
    }

    // Changes the fake's account state directly instead of going through the client, so the store
    // learns of it no sooner than the next refresh. with_state passes on what its callable
    // returns; a change has no result, so the 0 is dropped.
    template <class F>
    void on_gmail(F&& change) {
        fake.with_state([&](fake_google::fake_state& s) {
            change(s.account(k_mail));
            return 0;
        });
    }

    // Tests clear the journal just before the refreshes they want to measure, otherwise look-ups
    // from earlier refreshes would be counted too.
    std::size_t lookups_of(const std::string& thread) {
        return requests("GET", "/threads/" + thread).size();
    }

    bool stored_thread(const std::string& thread) {
        bool found = false;
        write([&](transaction& tx) {
            found = tx.fetch_one<VKOThread>(platform::entity::key("gmailThreadId") == thread) !=
                    nullptr;
        });
        return found;
    }

    std::shared_ptr<VKOFolder> inbox;
    // Offset from k_start, in milliseconds, of the next message to post. A test that posts by
    // itself has to advance it as well.
    std::int64_t stamp_ = 0;
};

// The second thread shows that the removal is confined to the deleted one, and that the inbox
// listing still has something to return.
TEST_F(RemoteChangesTest, AThreadDeletedOnGmailLeavesTheStoreAtTheNextRefresh) {
    auto [older, newer] = two_message_thread("Doomed");
    two_message_thread("Kept");
    ASSERT_FALSE(refresh(inbox));
    ASSERT_TRUE(store_matches_fake(*store_, fake, k_mail));

    on_gmail([&](fake_google::mailbox& box) { box.delete_thread(older.thread); });
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
    EXPECT_FALSE(stored_thread(older.thread));

    // Nothing is left to look up again: later refreshes ask nothing of it.
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    ASSERT_FALSE(refresh(inbox));
    EXPECT_EQ(lookups_of(older.thread), 0u);
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
}

// Only the inbox is refreshed: the thread's other folders are not shown.
TEST_F(RemoteChangesTest, AOneMessageThreadThatLeftTheInboxIsLookedUpAtOnce) {
    // One-message threads are the edge case: once the message loses INBOX or is deleted, nothing
    // of the thread remains in the inbox listing to reveal the change.
    struct change_case {
        const char* name;
        std::vector<std::string> labels;
        bool deleted;  // else archived
    };
    const change_case cases[] = {
        {"deleted, starred", {"INBOX", "STARRED"}, true},
        {"deleted, unread", {"INBOX", "UNREAD"}, true},
        {"archived, starred", {"INBOX", "STARRED"}, false},
    };
    // The cases share one store and one mailbox, so threads of earlier cases are still there when
    // a later one is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lone = post(k_mail, c.name, c.labels, k_start + stamp_);
        // A case takes three minutes: the lone message at offset 0, its neighbours at 1 and 2, and
        // the next lone message at 3.
        stamp_ += k_minute;
        two_message_thread(std::string("Beside ") + c.name);
        ASSERT_FALSE(refresh(inbox));
        ASSERT_TRUE(store_matches_fake(*store_, fake, k_mail));

        on_gmail([&](fake_google::mailbox& box) {
            if (c.deleted)
                box.delete_thread(lone.thread);
            else
                box.modify_thread(lone.thread, {}, {"INBOX"});
        });
        ASSERT_FALSE(refresh(inbox));
        EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
        // An archived thread must survive with its STARRED label; a deleted one must be gone. This
        // tells the two outcomes apart even though both vanish from the inbox.
        EXPECT_EQ(stored_thread(lone.thread), !c.deleted);
    }
}

TEST_F(RemoteChangesTest, AnOlderMessageDeletedOnGmailLeavesItsThread) {
    // The older message is the thread's only unread one.
    auto [older, newer] = two_message_thread("Minutes", {"INBOX"});
    ASSERT_FALSE(refresh(inbox));
    ASSERT_TRUE(store_matches_fake(*store_, fake, k_mail));

    on_gmail([&](fake_google::mailbox& box) { box.delete_message(older.id); });
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
    // The ASSERT inside this lambda returns from the lambda alone. It still has to come first,
    // because the lines after it dereference the thread.
    write([&](transaction& tx) {
        auto thread =
            tx.fetch_one<VKOThread>(platform::entity::key("gmailThreadId") == newer.thread);
        ASSERT_TRUE(thread);
        EXPECT_EQ(thread->messages().size(), 1u);
        for (auto& row : thread->sort_threads())
            EXPECT_NE(row->folder()->folderType(), raw_value(folder_type::unread))
                << "no unread row: Gmail holds no unread message of it";
    });
}

// The older message keeps INBOX, so the thread stays listed in the inbox although its newest
// message has left it.
TEST_F(RemoteChangesTest, InboxTakenOffTheNewestMessageOnlyListsTheThreadByTheOlderOne) {
    auto [older, newer] = two_message_thread("Archived reply");
    ASSERT_FALSE(refresh(inbox));
    ASSERT_TRUE(store_matches_fake(*store_, fake, k_mail));

    on_gmail([&](fake_google::mailbox& box) { box.modify_message(newer.id, {}, {"INBOX"}); });
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));

    // Settled: further refreshes look the thread up no more.
    ASSERT_FALSE(refresh(inbox));
    // Cleared after the second refresh since the change, so the count covers the third alone. A
    // look-up during the second would not fail the test.
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    EXPECT_EQ(lookups_of(older.thread), 0u);
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
}

// Needs refresh_all both times: the thread's list rows move between folders, and an inbox refresh
// alone is not expected to show it in the trash.
TEST_F(RemoteChangesTest, AThreadTrashedOnGmailMovesToTheTrash) {
    auto [older, newer] = two_message_thread("Unwanted");
    refresh_all();
    ASSERT_TRUE(store_matches_fake(*store_, fake, k_mail));

    // Gmail's trash takes the thread out of the inbox.
    on_gmail([&](fake_google::mailbox& box) {
        box.trash_thread(older.thread);
        box.modify_thread(older.thread, {}, {"INBOX"});
    });
    refresh_all();
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
}

TEST_F(RemoteChangesTest, ALocalFlagLeftByASettledCommandIsRepairedByTheNextRefresh) {
    auto [older, newer] = two_message_thread("Unread still");
    ASSERT_FALSE(refresh(inbox));
    ASSERT_FALSE(refresh(inbox));
    // Two refreshes settle the thread first. The zero count that follows proves that an unchanged
    // thread is not looked up, so the later repair needs a cause other than a routine look-up.
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    ASSERT_EQ(lookups_of(older.thread), 0u) << "unchanged on Gmail: not looked up";

    // Marked read here at once; the command then ends without reaching
    // Gmail (cancelled), and Gmail's history id of the thread stays.
    std::shared_ptr<VKOAction> command;
    // The command and the local read mark are written in one transaction, so no refresh can find
    // the mark without the command that accounts for it.
    write([&](transaction& tx) {
        auto thread =
            tx.fetch_one<VKOThread>(platform::entity::key("gmailThreadId") == older.thread);
        command = tx.insert<VKOAction>();
        command->set_action_type(std::string(action_type_raw_value(vko_action_type::mark_as_read)));
        command->set_action_account(existing_in(tx, carol));
        command->set_action_is_retryable(1);
        command->add_action_threads(thread);
        VKOSortThreadUtility::apply_local_flag_action(*thread, vko_action_type::mark_as_read, tx);
    });
    // A mismatch is the right result here: the refresh must not undo the local read mark while its
    // command is still waiting.
    ASSERT_FALSE(refresh(inbox));
    ASSERT_FALSE(store_matches_fake(*store_, fake, k_mail)) << "held while the command waits";

    // The row is fetched anew for this transaction, and its cancelled state is set before
    // action_settled receives it.
    write([&](transaction& tx) {
        auto row = existing_in(tx, command);
        row->set_action_run_state(raw_value(vko_action_run_state::canceled));
        row->set_action_no_run(1);
        VKOActionSettledSync::action_settled(*row, tx);
    });
    // Nothing changed on Gmail, so this look-up cannot be prompted by a new history id; it has to
    // follow from the settling above.
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(store_matches_fake(*store_, fake, k_mail));
}

// Calls remove_unlisted_messages directly with hand-made answers, without a refresh. A message
// missing from an answer counts as deleted only if the answer is recent enough to have included it
// and nothing local holds the message.
TEST_F(RemoteChangesTest, AFetchedThreadDeletesOnlyTheMessagesItsAnswerCanKnowAreGone) {
    // History is compared with the answer's 500. m2 at 400 is older than the answer and absent
    // from it, so it goes; m3 at 600 is newer than the answer, so its absence proves nothing. A
    // history of 0 stands for a message without a usable number.
    struct stored_message {
        const char* id;
        std::uint64_t history;
        bool draft = false;
        bool pending = false;
    };
    // Thread "t1" is answered with history 500 listing m1 only; "t2" is
    // answered without its message list; "t3" is answered as not found.
    const std::pair<const char*, std::vector<stored_message>> threads[] = {
        {"t1",
         {{"m1", 400},
          {"m2", 400},
          {"m3", 600},
          {"m4", 400, true},
          {"m5", 400, false, true},
          {"m9", 0}}},
        {"t2", {{"m6", 400}}},
        {"t3", {{"m7", 400}, {"m8", 400, false, true}}},
    };
    std::shared_ptr<VKOAccount> account;
    write([&](transaction& tx) {
        account = make_account(tx, "me@example.com");
        for (const auto& [thread, messages] : threads)
            for (const auto& m : messages) {
                // A draft is stored as VKOLocalMessage, the type that marks it as the composer's.
                // The cast gives both branches of the conditional the same pointer type.
                auto row = m.draft
                               ? std::static_pointer_cast<VKOMessage>(add_message<VKOLocalMessage>(
                                     tx, account, thread, at(), {folder_type::inbox}))
                               : add_message(tx, account, thread, at(), {folder_type::inbox});
                row->set_gmailMessageId(std::string(m.id));
                row->set_historyId(m.history);
                // A pending message gets a retryable command linked to the message itself, not to
                // its thread; that link is what holds m5 and m8.
                if (!m.pending) continue;
                auto action = tx.insert<VKOAction>();
                action->set_action_type(
                    std::string(action_type_raw_value(vko_action_type::mark_as_read)));
                action->set_action_is_retryable(1);
                action->add_action_messages(row);
            }
    });
    // The nested braces make "messages" an array holding one object. For t2 the key is absent
    // altogether, which must not be read as an empty list, or m6 would be deleted.
    std::vector<nlohmann::json> answered = {
        {{"id", "t1"}, {"historyId", "500"}, {"messages", {{{"id", "m1"}}}}},
        {{"id", "t2"}, {"historyId", "500"}},
    };
    std::size_t removed = 0;
    // t3 is passed apart from the answers, as a thread not found. It has no history to compare, so
    // m7 goes whatever its number, while m8 is kept by its command.
    write([&](transaction& tx) {
        removed = VKOListSyncThreadUtility::remove_unlisted_messages(existing_in(tx, account),
                                                                     answered, {"t3"}, tx);
    });
    EXPECT_EQ(removed, 2u);
    std::set<std::string> left;
    write([&](transaction& tx) {
        for (auto& m : tx.fetch<VKOMessage>()) left.insert(m->gmailMessageId().value_or(""));
    });
    EXPECT_EQ(left, (std::set<std::string>{"m1", "m3", "m4", "m5", "m6", "m8", "m9"}))
        << "m2 and m7 are gone; a newer or unnumbered one, a composer draft, a held one and an "
           "unlisted thread stay";
}

}  // namespace
}  // namespace kova_test
