/*
 * Checks how a request to act on mail becomes stored action rows. A test fills the store with
 * accounts, folders and threads, hands a request to `create`, which runs the creation operation to
 * its end, and then looks at the snapshots it returned or at its error. No action is run here, so
 * a change seen in the stored mail was made by the creation itself. Objects kept from one
 * transaction are taken into a later one with `in_transaction` before their rows are read or
 * changed.
 */
#include <set>

#include "actions/action_vocabulary.h"
#include "store/thread_utility.h"
#include "tests/actions/action_fixture.h"

namespace kova_test {
namespace {

using ThreadList = std::vector<std::shared_ptr<VKOThread>>;

class ActionCreationTest : public ActionStoreTest {
  protected:
    // `count` threads of the account in the inbox; those whose index is in
    // `unread` are unread as well.
    ThreadList make_threads(transaction& tx, const std::shared_ptr<VKOAccount>& account, int count,
                            const std::set<int>& unread = {}, const std::string& prefix = "t") {
        ThreadList out;
        for (int i = 0; i < count; ++i) {
            // A braced list cannot be an operand of `?:`, so both choices are named lists of one
            // type. They are declared inside the loop body so that they last through the
            // `add_message` call.
            std::initializer_list<folder_type> inbox = {folder_type::inbox};
            std::initializer_list<folder_type> inbox_unread = {folder_type::inbox,
                                                               folder_type::unread};
            // The string is the thread's id, and messages with the same id share a thread. A
            // second call for the same account therefore needs another prefix: "t" gives t0, t1,
            // while "o" gives o0.
            auto m = add_message(tx, account, prefix + std::to_string(i), at(i),
                                 unread.count(i) ? inbox_unread : inbox);
            out.push_back(m->thread());
        }
        return out;
    }

    // `threads` is optional because an unset list and an empty one are different requests: folder
    // emptying passes `std::nullopt`, and an empty list is a failure case of its own.
    std::shared_ptr<VKORunActionInfo> request(vko_action_type type,
                                              const std::shared_ptr<VKOFolder>& folder,
                                              std::optional<ThreadList> threads) {
        auto info = std::make_shared<VKORunActionInfo>(folder);
        info->action_type = type;
        info->threads = std::move(threads);
        return info;
    }

    // The inbox of a new account "a@example.com" holding `count` threads.
    std::shared_ptr<VKOFolder> one_account(ThreadList& threads, int count,
                                           const std::set<int>& unread = {}) {
        std::shared_ptr<VKOFolder> inbox;
        write([&](transaction& tx) {
            auto account = make_account(tx, "a@example.com");
            inbox = folder(account, folder_type::inbox);
            threads = make_threads(tx, account, count, unread);
        });
        return inbox;
    }
};

TEST_F(ActionCreationTest, ArchiveOfManyThreadsIsOneGroupOfRowsOfTenHiddenAtOnce) {
    ThreadList threads;
    auto inbox = one_account(threads, 25);

    auto op = create(request(vko_action_type::archive, inbox, threads));
    // The text after `<<` is evaluated only when the assertion fails, that is, when there is an
    // error to dereference. The assertion also ends the test before the result of a failed
    // operation is read.
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    auto shadows = *op->typed_result();
    ASSERT_EQ(shadows.size(), 1u);
    auto& top = *shadows.front();
    EXPECT_EQ(top.act_group, 1);
    EXPECT_EQ(top.action_is_undoable, 1);
    EXPECT_EQ(top.action_is_redoable, 1);
    EXPECT_EQ(top.action_is_retryable, 1);
    // All threads belong to one account, so the group names it; a group across accounts has none.
    EXPECT_TRUE(top.account_shadow);
    ASSERT_EQ(top.actions_sub_shadow.size(), 3u);
    // A multiset compares the row sizes without fixing the order of the rows under the group.
    std::multiset<std::size_t> sizes;
    for (auto& row : top.actions_sub_shadow) {
        EXPECT_EQ(row->act_type, vko_action_type::archive);
        ASSERT_EQ(row->folder_remove_shadow.size(), 1u);
        EXPECT_EQ(row->folder_remove_shadow.front()->gmail_label_id, "INBOX");
        sizes.insert(row->thread_shadow.size());
    }
    // At most ten threads go into a row, so 25 threads make rows of 10, 10 and 5.
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{5, 10, 10}));

    // The inbox stopped showing every thread in the transaction that stored
    // the rows; all mail still shows them.
    write([&](transaction& tx) {
        for (auto& t : threads) {
            auto thread = VKOActionUtility::in_transaction(tx, t);
            auto account = thread->account();
            // The hidden mark sits on the row that ties a thread to one folder, not on the thread.
            // That is why the same thread can be gone from the inbox and still show in all mail.
            EXPECT_EQ(row(*thread, folder(account, folder_type::inbox))->action_removed(), 1);
            EXPECT_EQ(row(*thread, folder(account, folder_type::all_mail))->action_removed(), 0);
        }
    });
}

TEST_F(ActionCreationTest, UnreadTargetsGetAMarkAsReadRowPerChunkAppliedAtOnce) {
    ThreadList threads;
    auto inbox = one_account(threads, 25, {2, 21});
    auto op = create(request(vko_action_type::archive, inbox, threads));
    auto top = op->typed_result()->front();
    std::vector<std::string> order;
    for (auto& row : VKOActionUtility::sort_actions({top}))
        order.push_back(std::string(action_case_name(row->act_type)));
    // The 25 threads fall into chunks 0-9, 10-19 and 20-24. Thread 2 is in the first and thread 21
    // in the third, so those two chunks get a mark-as-read row ahead of their archive row, and the
    // middle chunk has its archive row alone.
    EXPECT_EQ(order, (std::vector<std::string>{"mark_as_read", "archive", "archive", "mark_as_read",
                                               "archive"}));
    // Marking as read is stored as the removal of the UNREAD label, in the same field that holds
    // INBOX for an archive.
    EXPECT_EQ(
        VKOActionUtility::sort_actions({top})[0]->folder_remove_shadow.front()->gmail_label_id,
        "UNREAD");
    write([&](transaction& tx) {
        // Being unread is kept in two places, the thread's unread folder and a flag on its
        // messages, and both have to change together.
        for (int i : {2, 21}) {
            auto thread =
                VKOActionUtility::in_transaction(tx, threads[static_cast<std::size_t>(i)]);
            EXPECT_FALSE(VKOThreadUtility::has_folder_type(*thread, folder_type::unread));
            for (auto& m : thread->messages()) EXPECT_EQ(m->unread(), 0);
        }
    });

    // Three threads, one unread: a group of mark-as-read then archive; with
    // none unread the archive row itself is the top-level row.
    write([&](transaction& tx) {
        auto account = make_account(tx, "b@example.com");
        inbox = folder(account, folder_type::inbox);
        // Index 1 of three is unread and all three fit one chunk, so two rows are expected, and
        // two rows need a group above them.
        threads = make_threads(tx, account, 3, {1}, "b");
    });
    auto mixed = create(request(vko_action_type::archive, inbox, threads))->typed_result()->front();
    EXPECT_EQ(mixed->act_type, vko_action_type::act_group);
    EXPECT_EQ(mixed->actions_sub_shadow.size(), 2u);
    write([&](transaction& tx) {
        // These go to the second account, which already holds b0 to b2. The prefix "c" makes new
        // threads instead of adding messages to those.
        threads =
            make_threads(tx, VKOActionUtility::in_transaction(tx, inbox)->account(), 2, {}, "c");
    });
    auto plain = create(request(vko_action_type::archive, inbox, threads))->typed_result()->front();
    EXPECT_EQ(plain->act_type, vko_action_type::archive);
    // A single row needs no group, so the archive row stands at the top itself and is not flagged
    // as one.
    EXPECT_EQ(plain->act_group, 0);
}

TEST_F(ActionCreationTest, ThreadsOfTwoAccountsFormAnUndoableAccountGroup) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> inbox;
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto b = make_account(tx, "b@example.com");
        // The current folder belongs to the first account only, yet the request also carries
        // threads of the second, and both accounts must get a member.
        inbox = folder(a, folder_type::inbox);
        threads = make_threads(tx, a, 2, {}, "a");
        auto more = make_threads(tx, b, 12, {}, "b");
        threads.insert(threads.end(), more.begin(), more.end());
    });
    auto top = create(request(vko_action_type::trash, inbox, threads))->typed_result()->front();
    EXPECT_EQ(top->act_type, vko_action_type::act_account_group);
    EXPECT_EQ(top->act_account_group, 1);
    // The group spans accounts, so it names none; each member carries its own.
    EXPECT_FALSE(top->account_shadow);
    // The request is undone as one step, so the group carries the flags.
    EXPECT_EQ(top->action_is_undoable, 1);
    EXPECT_EQ(top->action_is_redoable, 1);
    ASSERT_EQ(top->actions_sub_shadow.size(), 2u);
    std::multiset<std::string> shapes;
    for (auto& member : top->actions_sub_shadow) {
        // Read from the stored row rather than the snapshot, to show that the link to the parent
        // was saved.
        with_row(member->action, [](VKOAction& row) { EXPECT_EQ(row.action_has_parent(), 1); });
        shapes.insert(member->account_shadow->mail + " " +
                      std::string(action_case_name(member->act_type)));
    }
    // The first account's 2 threads fit one row, so its member is the trash row itself. The
    // second's 12 make rows of 10 and 2, which need a group of their own inside the account group.
    EXPECT_EQ(shapes,
              (std::multiset<std::string>{"a@example.com trash", "b@example.com act_group"}));
}

TEST_F(ActionCreationTest, RequestsThatCannotBecomeRowsStoreNothing) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> inbox, gone;
    std::shared_ptr<VKOMessage> message;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        inbox = folder(account, folder_type::inbox);
        threads = make_threads(tx, account, 1);
        message = threads.front()->messages().front();
        gone = make_folder(tx, account, folder_type::generic, "Gone");
        // The second thread belongs to the same account, so once the address is cleared below
        // neither thread has an account that can be used.
        auto orphan = make_threads(tx, account, 1, {}, "o");
        threads.push_back(orphan.front());
    });
    write([&](transaction& tx) {
        // `gone` still points at the folder after its row is removed, which gives the cases below
        // a request for a folder that is no longer stored.
        tx.remove(VKOActionUtility::in_transaction(tx, gone));
        // A thread whose account has no address cannot be sent to Gmail.
        VKOActionUtility::in_transaction(tx, threads.front())->account()->set_mail(std::nullopt);
    });

    struct failure_case {
        const char* name;
        std::shared_ptr<VKORunActionInfo> info;
        VKOError expected;
    };
    // The request also carries a message, yet an empty thread list must fail: messages do not
    // stand in for a list that is present but empty.
    auto empty_threads = request(vko_action_type::archive, inbox, ThreadList{});
    empty_threads->messages = std::vector{message};
    auto nothing = request(vko_action_type::archive, inbox, std::nullopt);
    // The order of the checks shows here. With the folder gone and the address missing as well, an
    // archive reports the folder, so that is checked before the accounts. Emptying the same
    // missing folder reports a missing account instead.
    std::vector<failure_case> cases = {
        {"threads present but empty", empty_threads, action_error::missing_threads_messages},
        {"neither threads nor messages", nothing, action_error::missing_threads_messages},
        {"current folder gone", request(vko_action_type::archive, gone, threads),
         action_error::missing_current_folder},
        {"no account with an address", request(vko_action_type::archive, inbox, threads),
         action_error::missing_account},
        {"folder emptying in a folder gone", request(vko_action_type::archive_all, gone, threads),
         action_error::missing_account},
        {"no request", nullptr, action_error::missing_run_action_info},
    };
    // The cases share one store, so a row left behind by one would also be counted in those after
    // it; the first name reported is the one to look at.
    for (auto& c : cases) {
        auto op = create(c.info);
        ASSERT_TRUE(op->error()) << c.name;
        EXPECT_EQ(*op->error(), c.expected) << c.name;
        EXPECT_EQ(action_count(), 0) << c.name;
    }
}

TEST_F(ActionCreationTest, MoveToInboxRemovesTheFolderItCameFromExceptAllMail) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> spam, all_mail;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        spam = folder(account, folder_type::spam);
        all_mail = folder(account, folder_type::all_mail);
        threads = {add_message(tx, account, "s", at(), {folder_type::spam})->thread()};
    });
    auto from_spam =
        create(request(vko_action_type::move_to_inbox, spam, threads))->typed_result()->front();
    // Asserted before `front()` is called, which is undefined on an empty list.
    ASSERT_EQ(from_spam->folder_remove_shadow.size(), 1u);
    EXPECT_EQ(from_spam->folder_remove_shadow.front()->gmail_label_id, "SPAM");
    EXPECT_EQ(from_spam->folder_add_shadow.front()->gmail_label_id, "INBOX");
    auto from_all =
        create(request(vko_action_type::move_to_inbox, all_mail, threads))->typed_result()->front();
    // All mail holds a thread whatever its labels are, so a move from there has no label to take
    // away. The same thread moved from spam loses SPAM.
    EXPECT_TRUE(from_all->folder_remove_shadow.empty());
}

TEST_F(ActionCreationTest, InTheDraftsFolderOnlyTheDraftsAreTargetedAndNothingIsHidden) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> drafts;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        drafts = folder(account, folder_type::draft);
        // Both messages share the id "d" and so one thread: an inbox message beside the draft,
        // which would be archived too if the whole thread were the target.
        add_message(tx, account, "d", at(0), {folder_type::inbox});
        auto draft = add_message(tx, account, "d", at(1), {folder_type::draft});
        draft->set_gmailMessageId("g1");
        threads = {draft->thread()};
    });
    auto row = create(request(vko_action_type::archive, drafts, threads))->typed_result()->front();
    // The row names the one draft and no thread, which leaves the inbox message out of the action.
    EXPECT_TRUE(row->thread_shadow.empty());
    EXPECT_EQ(row->messages_shadow.size(), 1u);
    write([&](transaction& tx) {
        auto thread = VKOActionUtility::in_transaction(tx, threads.front());
        // The thread still has a message that is not acted on, so it must go on showing in each of
        // its folders.
        for (auto& r : thread->sort_threads()) EXPECT_EQ(r->action_removed(), 0);
    });
}

TEST_F(ActionCreationTest, LocalDraftsAreUploadedFirstAndTheNextRowReloadsItsSnapshot) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> inbox;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        inbox = folder(account, folder_type::inbox);
        add_message(tx, account, "x", at(0), {folder_type::inbox, folder_type::unread});
        // `VKOLocalMessage` is what makes this draft one that has yet to be uploaded. The unread
        // message beside it adds the mark-as-read row, so that two rows follow the upload.
        auto draft = add_message<VKOLocalMessage>(tx, account, "x", at(1), {folder_type::draft});
        draft->set_sender(account);
        draft->set_gmailMessageId("local-1");
        threads = {VKOThreadUtility::find_thread(account, "x", tx)};
    });
    auto op = create(request(vko_action_type::archive, inbox, threads));
    ASSERT_FALSE(op->error()) << op->error()->domain() << " " << op->error()->code();
    auto top = op->typed_result()->front();
    auto rows = VKOActionUtility::sort_actions({top});
    // One thread gives three rows: the upload of its draft, then mark-as-read, then archive.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->act_type, vko_action_type::update_draft);
    EXPECT_TRUE(rows[0]->draft_shadow);
    EXPECT_EQ(rows[0]->action_is_retryable, 1);
    EXPECT_EQ(rows[1]->act_type, vko_action_type::mark_as_read);
    // Only the row straight after the upload carries the flag. The engine reloads a flagged row's
    // snapshot before running it, so that row does not work from what was known before the upload.
    EXPECT_EQ(rows[1]->act_needs_update_before_running, 1);
    EXPECT_EQ(rows[2]->act_type, vko_action_type::archive);
    EXPECT_EQ(rows[2]->act_needs_update_before_running, 0);
}

TEST_F(ActionCreationTest, InTheUnifiedFolderEachAccountActsFromItsOwnFolderOfThatKind) {
    ThreadList threads;
    std::shared_ptr<VKOFolder> unified_inbox;
    write([&](transaction& tx) {
        // The unified account is an ordinary row of type `all` with an inbox of its own. It holds
        // none of the threads; the request only names its folder.
        auto unified = tx.insert<VKOAccount>();
        unified->set_mail("all");
        unified->set_accountType(raw_value(account_type::all));
        unified_inbox = make_folder(tx, unified, folder_type::inbox, "INBOX");
        auto a = make_account(tx, "a@example.com");
        threads = make_threads(tx, a, 1, {}, "a");
        // An account without an inbox folder gets no row at all.
        auto b = tx.insert<VKOAccount>();
        // Built by hand because `make_account` gives an account its usual folders, the inbox among
        // them, and this one must have nothing but all mail.
        b->set_mail("b@example.com");
        auto b_all = make_folder(tx, b, folder_type::all_mail, "ALL MAIL");
        auto m = tx.insert<VKOMessage>();
        m->set_account(b);
        m->set_gmailThreadId("b0");
        m->add_folders(b_all);
        // Attaching the message is what gives it a thread; the first part of the returned pair is
        // that thread.
        threads.push_back(VKOThreadUtility::attach_message_to_thread(b, m, tx).first);
    });
    auto op = create(request(vko_action_type::archive, unified_inbox, threads));
    ASSERT_FALSE(op->error());
    auto top = op->typed_result()->front();
    // Only one account is left with something to do, and it has one thread, so the top row is a
    // plain archive and not an account group.
    EXPECT_EQ(top->act_type, vko_action_type::archive);
    EXPECT_EQ(top->account_shadow->mail, "a@example.com");
    // The stored row must point at the account's own inbox: the folder the request named belongs
    // to the unified account.
    with_row(top->action, [&](VKOAction& row) {
        auto current = row.action_current_folder();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->account()->mail(), "a@example.com");
        EXPECT_EQ(current->folderType(), raw_value(folder_type::inbox));
    });
}

TEST_F(ActionCreationTest, FolderEmptyingAndCalendarRequestsMakeRowsOfTheirOwn) {
    std::shared_ptr<VKOFolder> spam;
    write([&](transaction& tx) {
        spam = folder(make_account(tx, "a@example.com"), folder_type::spam);
    });
    auto emptying = create(request(vko_action_type::clean_all, spam, std::nullopt));
    // No threads are given and none are needed, since the folder itself is the target. An archive
    // request without them fails.
    ASSERT_FALSE(emptying->error());
    auto row = emptying->typed_result()->front();
    EXPECT_EQ(row->act_type, vko_action_type::clean_all);
    EXPECT_EQ(labels_of({row->folder_remove_shadow.front()->folder}), "SPAM");
    // One sum checks both flags: emptying a folder can be neither undone nor retried.
    EXPECT_EQ(row->action_is_undoable + row->action_is_retryable, 0);

    auto answer = request(vko_action_type::modify_calendar, spam, std::nullopt);
    // The list is set but empty, so there is no attachment for the calendar answer to work on.
    answer->attachments = std::vector<std::shared_ptr<VKOAttachment>>{};
    auto missing = create(answer);
    ASSERT_TRUE(missing->error());
    EXPECT_EQ(*missing->error(), data_error::missing_attachment);
    // The one row is the folder emptying from above; the failed calendar request added none.
    EXPECT_EQ(action_count(), 1);
}

}  // namespace
}  // namespace kova_test
