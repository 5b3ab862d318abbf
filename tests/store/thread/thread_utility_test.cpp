/*
 * Checks the questions asked about threads: which folders and flags a thread takes from its
 * messages, how a message finds its thread, which date the thread carries, and what a selection of
 * threads has in common. Most tests add messages through the fixture in one write transaction and
 * read the thread at once. The two at the end commit their data first and read it back by row id
 * through the shared main context, because there large selections are answered by a store query,
 * which has to agree with reading the threads one by one.
 */
#include "store/thread_utility.h"

#include <gtest/gtest.h>

#include "platform/entity/main_context.h"
#include "tests/support/mail_fixture.h"

using namespace kova_test;

namespace {

class ThreadUtilityTest : public MailStoreTest {};

// The thread's single message is a draft deleted locally, so no visible message is left to work
// the flags out from. The result is uneven and callers depend on it: spam and all-local-draft come
// out 1, trash and has-local-draft 0.
TEST_F(ThreadUtilityTest, LocallyDeletedDraftCountsOnlyForTheFolderUnion) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto draft = add_message<VKOLocalMessage>(tx, a, "t1", at(), {folder_type::draft});
        auto thread = draft->thread();
        draft->set_local_deleted_draft(1);
        // Marking the draft as deleted is a change on the message, while the flags are stored on
        // the thread, so they are worked out again before being read.
        VKOThreadUtility::update_thread_flags(*thread);

        EXPECT_EQ(thread->is_thread_spam(), 1);
        EXPECT_EQ(thread->is_thread_trash(), 0);
        EXPECT_EQ(thread->all_is_local_draft(), 1);
        EXPECT_EQ(thread->has_local_draft(), 0);
        EXPECT_TRUE(VKOThreadUtility::visible_messages(*thread).empty());
        // Its label still belongs to the thread's folder set.
        EXPECT_TRUE(VKOThreadUtility::any_in_drafts(VKOThreadList{thread}));
        EXPECT_FALSE(VKOThreadUtility::all_in_trash({thread}));
        EXPECT_TRUE(VKOThreadUtility::all_in_spam({thread}));
    });
}

// Without a Gmail thread id there is nothing to match on, so two such drafts must not fall into
// one thread. Each thread gets a local id with a fixed prefix, while the message's own id stays
// empty.
TEST_F(ThreadUtilityTest, MessagesWithoutGmailThreadIdGetThreadsOfTheirOwn) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto first = add_message<VKOLocalMessage>(tx, a, std::nullopt, at(), {folder_type::draft});
        auto second =
            add_message<VKOLocalMessage>(tx, a, std::nullopt, at(1), {folder_type::draft});
        // The checks below dereference both threads, so the test has to stop here if either is
        // missing.
        ASSERT_TRUE(first->thread() && second->thread());
        EXPECT_NE(first->thread(), second->thread());
        for (auto& m : {first, second}) {
            auto id = m->thread()->gmailThreadId().value_or("");
            // rfind with position 0 can match at the very start of the string and nowhere else, so
            // a result of 0 means the id begins with the prefix.
            EXPECT_EQ(id.rfind("LOCAL_GMAIL_THREAD_ID_", 0), 0u) << id;
            EXPECT_FALSE(m->gmailThreadId());
            EXPECT_FALSE(m->thread()->threadId());
        }
        EXPECT_NE(first->thread()->gmailThreadId(), second->thread()->gmailThreadId());
    });
}

// The same thread id is used in two accounts. A match needs both the id and the account: the reply
// joins the first thread of a, while b keeps a thread of its own.
TEST_F(ThreadUtilityTest, ThreadsAreFoundByGmailIdWithinTheirAccount) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto b = make_account(tx, "b@example.com");
        auto first = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto other_account = add_message(tx, b, "t1", at(), {folder_type::inbox});
        auto reply = add_message(tx, a, "t1", at(1), {folder_type::inbox});
        EXPECT_NE(first->thread(), other_account->thread());
        EXPECT_EQ(first->thread(), reply->thread());
        EXPECT_EQ(VKOThreadUtility::find_thread(b, "t1", tx), other_account->thread());
        EXPECT_FALSE(VKOThreadUtility::find_thread(b, "t2", tx));
        // A missing id finds nothing, even though the account has threads. This keeps messages
        // without an id from being gathered under one thread.
        EXPECT_FALSE(VKOThreadUtility::find_thread(a, std::nullopt, tx));
    });
}

TEST_F(ThreadUtilityTest, ThreadFoldersAreTheUnionAndFlagsFollowOnlyAFolderChange) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m1 = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto thread = m1->thread();
        add_message(tx, a, "t1", at(1), {folder_type::inbox, folder_type::starred});
        // Reads the folders anew at each call, so the same lambda shows the union before and after
        // a change. The types are 1 inbox, 2 starred and 3 sent.
        auto types = [&] {
            std::vector<int> t;
            for (auto& f : VKOThreadUtility::sorted_folders(*thread)) t.push_back(f->folderType());
            return t;
        };
        EXPECT_EQ(types(), (std::vector<int>{1, 2}));

        // A stale flag shows whether the flags were recomputed.
        thread->set_is_thread_spam(1);
        // The inbox is already in the thread's folder set, so the union doesn't change and the
        // wrong flag set above stays. The sent message that follows does widen the union, which
        // triggers the recomputing.
        add_message(tx, a, "t1", at(2), {folder_type::inbox});
        EXPECT_EQ(thread->is_thread_spam(), 1) << "no new folder: flags untouched";
        add_message(tx, a, "t1", at(3), {folder_type::sent});
        EXPECT_EQ(thread->is_thread_spam(), 0) << "new folder: flags recomputed";
        EXPECT_EQ(types(), (std::vector<int>{1, 2, 3}));

        // Removing the last starred message's label drops it from the union.
        for (auto& m : thread->messages()) m->remove_folders(folder(a, folder_type::starred));
        EXPECT_TRUE(VKOThreadUtility::update_thread_folders(*thread));
        // The result says whether the set changed, so a second call with nothing new gives false.
        // Callers can use it to skip work that depends on the folders.
        EXPECT_FALSE(VKOThreadUtility::update_thread_folders(*thread));
        EXPECT_EQ(types(), (std::vector<int>{1, 3}));

        // A thread whose last message went keeps no folders.
        for (auto& m : thread->messages()) tx.remove(m);
        ASSERT_TRUE(thread->messages().empty());
        EXPECT_TRUE(VKOThreadUtility::update_thread_folders(*thread));
        EXPECT_TRUE(thread->folders().empty());
    });
}

// The first thread starts at at() and then meets a later draft, an earlier message and a later
// message. The last of these alone moves its date.
TEST_F(ThreadUtilityTest, ThreadDateOnlyMovesForwardAndNeverWithADraft) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto thread = add_message(tx, a, "t1", at(), {folder_type::inbox})->thread();
        add_message<VKOLocalMessage>(tx, a, "t1", at(10), {folder_type::draft});
        EXPECT_EQ(thread->date(), at()) << "a local draft does not move the thread";
        add_message(tx, a, "t1", at(-5), {folder_type::inbox});
        EXPECT_EQ(thread->date(), at()) << "an earlier message does not move it";
        // at(5) lies before the draft's at(10), so accepting it also proves that the draft's date
        // was not quietly kept as the one to beat.
        add_message(tx, a, "t1", at(5), {folder_type::inbox});
        EXPECT_EQ(thread->date(), at(5));
        EXPECT_EQ(thread->internal_date(), at(5));

        // The thread is created from a message without a date. A dated message added later doesn't
        // fill the gap, so code that reads a thread's date has to cope with an empty one.
        auto undated = add_message(tx, a, "t2", std::nullopt, {folder_type::inbox})->thread();
        add_message(tx, a, "t2", at(), {folder_type::inbox});
        EXPECT_FALSE(undated->date()) << "a thread without a date never takes one here";
    });
}

TEST_F(ThreadUtilityTest, MessagesForFolderSplitsDraftsFromTheRest) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        // The later message is added first, so the expected order, early then late, can come from
        // sorting by date and not from the order of insertion.
        auto late = add_message(tx, a, "t1", at(2), {folder_type::inbox});
        auto early = add_message(tx, a, "t1", at(1), {folder_type::inbox});
        auto thread = late->thread();
        // No draft in the thread: the drafts view shows everything, oldest first.
        EXPECT_EQ(VKOThreadUtility::messages_for_folder(*thread, folder(a, folder_type::draft)),
                  (VKOMessageList{early, late}));

        auto draft = add_message<VKOLocalMessage>(tx, a, "t1", at(3), {folder_type::draft});
        // A null folder stands for any view other than drafts and leaves the draft out once the
        // thread has other messages. The drafts view is the opposite and shows the draft alone.
        EXPECT_EQ(VKOThreadUtility::messages_for_folder(*thread, nullptr),
                  (VKOMessageList{early, late}));
        EXPECT_EQ(VKOThreadUtility::messages_for_folder(*thread, folder(a, folder_type::draft)),
                  (VKOMessageList{draft}));

        auto only_drafts =
            add_message<VKOLocalMessage>(tx, a, "t2", at(), {folder_type::draft})->thread();
        // A thread made of drafts alone shows them in the ordinary view as well. Otherwise opening
        // it there would give an empty page.
        EXPECT_EQ(VKOThreadUtility::messages_for_folder(*only_drafts, nullptr).size(), 1u);
    });
}

// Over an empty list the questions that ask for all threads answer true and those that ask for any
// answer false. A caller that acts on an "all" answer has to check for an empty selection itself.
TEST_F(ThreadUtilityTest, QuestionsOverEmptyAndMixedLists) {
    write([&](transaction& tx) {
        EXPECT_TRUE(VKOThreadUtility::all_in_drafts(VKOThreadList{}));
        EXPECT_FALSE(VKOThreadUtility::any_in_drafts(VKOThreadList{}));
        EXPECT_TRUE(VKOThreadUtility::all_in_trash({}));
        EXPECT_FALSE(VKOThreadUtility::is_unread(VKOThreadList{}));

        auto a = make_account(tx, "me@example.com");
        auto unread = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::unread});
        auto trashed = add_message(tx, a, "t2", at(), {folder_type::trash});
        VKOThreadList both{unread->thread(), trashed->thread()};
        EXPECT_TRUE(VKOThreadUtility::any_in_inbox(both));
        EXPECT_TRUE(VKOThreadUtility::is_unread(both));
        // The same question can be put to threads or to messages, so the list type is spelled out
        // to pick the overload.
        EXPECT_TRUE(VKOThreadUtility::is_unread(VKOMessageList{unread}));
        EXPECT_FALSE(VKOThreadUtility::is_unread(VKOMessageList{trashed}));
        // One thread outside the trash is enough to make this false, just as one inbox or unread
        // thread was enough to make the answers above true.
        EXPECT_FALSE(VKOThreadUtility::all_in_trash(both));
        EXPECT_TRUE(VKOThreadUtility::all_in_trash({trashed->thread()}));
        EXPECT_EQ(trashed->thread()->is_thread_trash(), 1);

        auto editing = add_message<VKOLocalMessage>(tx, a, "t3", at(), {folder_type::draft});
        VKOThreadList drafts{editing->thread()};
        // A local message from the fixture counts as being edited unless a test says otherwise, so
        // it matches the editing kind and not the idle one.
        EXPECT_TRUE(VKOThreadUtility::any_local_draft(drafts, local_draft_kind::editing));
        EXPECT_FALSE(VKOThreadUtility::any_local_draft(drafts, local_draft_kind::idle));
        EXPECT_EQ(VKOThreadUtility::messages_of_threads(drafts), (VKOMessageList{editing}));
        // Once the local draft carries the id of a Gmail draft, messages_of_threads leaves it out.
        // Before that it is returned like other messages.
        editing->set_draft_gmailMessageId("r-123");
        EXPECT_TRUE(VKOThreadUtility::messages_of_threads(drafts).empty());
    });
}

// A folder of the all-accounts entry has no sort rows. The lookup goes by its type to the row in
// the thread's own account, so the row's folder is a's inbox and not the folder passed in.
TEST_F(ThreadUtilityTest, SortRowForAnAllAccountsFolderIsTheOwnAccountsRow) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto entry = tx.insert<VKOAccount>();
        entry->set_accountType(raw_value(account_type::all));
        auto all_inbox = make_folder(tx, entry, folder_type::inbox, "Inbox");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto thread = m->thread();
        auto r = VKOThreadUtility::sort_row_for_folder(thread, all_inbox);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->folder(), folder(a, folder_type::inbox));
        EXPECT_EQ(VKOThreadUtility::latest_message_for_folder(thread, all_inbox), m);
        // The folder exists but the thread isn't listed in it, so the result is null and callers
        // have to test it before use.
        EXPECT_FALSE(VKOThreadUtility::sort_row_for_folder(thread, folder(a, folder_type::spam)));
    });
}

// The window's selection is read from the shared main context: past a few
// threads the questions go to the store in one query and must answer as the
// thread-by-thread reading does, across accounts.
TEST_F(ThreadUtilityTest, LargeSelectionsAnswerAsSmallOnesDo) {
    // Row ids are carried out of the transaction instead of objects, because the same threads are
    // loaded again below in another context.
    std::vector<std::int64_t> plain, starred_last;
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto b = make_account(tx, "b@example.com");
        for (int i = 0; i < 40; ++i) {
            // Odd numbers go to a and even ones to b, so the selection mixes the two accounts from
            // the first pair on.
            auto account = i % 2 ? a : b;
            auto m = add_message(tx, account, "t" + std::to_string(i), at(i), {folder_type::inbox});
            plain.push_back(m->thread()->row_id());
        }
        // The starred thread comes last and is the only one with that label. An answer based on
        // the first threads of the list, or on one account, would miss it.
        auto last = add_message(tx, b, "t-starred", at(50), {folder_type::starred});
        starred_last = plain;
        starred_last.push_back(last->thread()->row_id());
    });
    // The test's store has to be the default before the shared main context is asked for, so that
    // the context reads the data just written.
    platform::entity::stack::set_default_stack(store_);
    auto main = platform::entity::main_context::shared();
    auto threads = [&](const std::vector<std::int64_t>& ids) {
        VKOThreadList list;
        for (auto id : ids)
            list.push_back(std::static_pointer_cast<VKOThread>(
                main->objects().object_with_id(VKOThread::entity_description(), id)));
        return list;
    };
    auto many = threads(plain), with_star = threads(starred_last);
    // The last three threads, t38, t39 and the starred one, make a selection small enough to be
    // read thread by thread. They still cover both accounts and both labels.
    auto few = VKOThreadList(with_star.end() - 3, with_star.end());
    // One question with the answer expected for each of the three selections: 40 plain threads,
    // the same with the starred one added, and the last three.
    struct question {
        const char* name;
        bool (*ask)(const VKOThreadList&);
        bool many, with_star, few;
    };
    const question questions[] = {
        {"inbox", &VKOThreadUtility::any_in_inbox, true, true, true},
        {"starred", &VKOThreadUtility::any_starred, false, true, true},
        {"drafts", &VKOThreadUtility::any_in_drafts, false, false, false},
        {"unread", &VKOThreadUtility::any_in_unread_label, false, false, false},
    };
    for (const auto& q : questions) {
        EXPECT_EQ(q.ask(many), q.many) << q.name;
        EXPECT_EQ(q.ask(with_star), q.with_star) << q.name;
        EXPECT_EQ(q.ask(few), q.few) << q.name;
    }
    // Rows of another context are read one by one and answer the same.
    write([&](transaction& tx) {
        VKOThreadList own;
        for (auto id : starred_last)
            own.push_back(std::static_pointer_cast<VKOThread>(
                tx.object_with_id(VKOThread::entity_description(), id)));
        EXPECT_TRUE(VKOThreadUtility::any_starred(own));
        EXPECT_FALSE(VKOThreadUtility::any_in_drafts(own));
    });
    // Undone in the reverse order of the setup: the test's own handle, then the shared context,
    // then the default store. The store belongs to the fixture, so leaving it as the default would
    // reach into later tests.
    main.reset();
    platform::entity::main_context::release_shared();
    platform::entity::stack::set_default_stack(nullptr);
}

// A selection's local drafts are found in one query past a few threads: it
// answers as reading each thread's visible messages does, a draft deleted
// locally not counting, whether it is being edited or not.
TEST_F(ThreadUtilityTest, LargeSelectionsFindLocalDraftsAsSmallOnesDo) {
    // The 30 inbox threads hold no draft and serve to make the selection large. One special thread
    // is then added to them at a time, so a true answer can come from nowhere else.
    std::vector<std::int64_t> plain;
    std::int64_t editing = 0, idle = 0, deleted = 0;
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        for (int i = 0; i < 30; ++i)
            plain.push_back(add_message(tx, a, "t" + std::to_string(i), at(i), {folder_type::inbox})
                                ->thread()
                                ->row_id());
        editing = add_message<VKOLocalMessage>(tx, a, "t-editing", at(40), {folder_type::draft})
                      ->thread()
                      ->row_id();
        auto waiting = add_message<VKOLocalMessage>(tx, a, "t-idle", at(41), {folder_type::draft});
        // The fixture's draft starts out as being edited, so the flag is cleared to get the idle
        // kind.
        waiting->set_local_editing_draft(0);
        idle = waiting->thread()->row_id();
        // Beside a message of its thread that stays, so the thread stays too.
        add_message(tx, a, "t-deleted", at(42), {folder_type::inbox});
        // The thread has a visible inbox message and a deleted draft. A query that looked for
        // local drafts without checking the deleted flag would wrongly answer true here.
        auto gone = add_message<VKOLocalMessage>(tx, a, "t-deleted", at(43), {folder_type::draft});
        gone->set_local_deleted_draft(1);
        deleted = gone->thread()->row_id();
    });
    platform::entity::stack::set_default_stack(store_);
    auto main = platform::entity::main_context::shared();
    auto threads = [&](std::int64_t extra) {
        VKOThreadList list;
        auto ids = plain;
        // Zero stands for no extra thread. The special one goes to the end of the list, where the
        // check on a single thread below picks it up.
        if (extra) ids.push_back(extra);
        for (auto id : ids)
            list.push_back(std::static_pointer_cast<VKOThread>(
                main->objects().object_with_id(VKOThread::entity_description(), id)));
        return list;
    };
    // The three answers are those for any draft, one being edited and one that is idle. "Any" has
    // to be true when either of the other two is.
    struct selection {
        const char* name;
        std::int64_t extra;
        bool any, editing, idle;
    };
    const selection selections[] = {
        {"no draft", 0, false, false, false},
        {"a draft being edited", editing, true, true, false},
        {"a draft not being edited", idle, true, false, true},
        {"a draft deleted locally", deleted, false, false, false},
    };
    for (const auto& c : selections) {
        const auto list = threads(c.extra);
        // Guards the point of the test: a shorter list might be read thread by thread, and the
        // query would then go unchecked.
        ASSERT_GE(list.size(), 30u);
        EXPECT_EQ(VKOThreadUtility::any_local_draft(list, local_draft_kind::any), c.any) << c.name;
        EXPECT_EQ(VKOThreadUtility::any_local_draft(list, local_draft_kind::editing), c.editing)
            << c.name;
        EXPECT_EQ(VKOThreadUtility::any_local_draft(list, local_draft_kind::idle), c.idle)
            << c.name;
        // The thread alone is read message by message and answers the same.
        if (c.extra) {
            const VKOThreadList alone(list.end() - 1, list.end());
            EXPECT_EQ(VKOThreadUtility::any_local_draft(alone, local_draft_kind::any), c.any)
                << c.name;
            EXPECT_EQ(VKOThreadUtility::any_local_draft(alone, local_draft_kind::editing),
                      c.editing)
                << c.name;
        }
    }
    // The context and the default store are process-wide settings, so they are cleared before the
    // fixture's store goes away.
    main.reset();
    platform::entity::main_context::release_shared();
    platform::entity::stack::set_default_stack(nullptr);
}

}  // namespace
