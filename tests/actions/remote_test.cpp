// The label actions against the loopback fake of Google: what is sent, and
// that the store changes exactly for the items Gmail has answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Core/config/config.h"
#include "actions/action_calendar_operations.h"
#include "actions/action_clean_folder_operations.h"
#include "content/attachment_utility.h"
#include "content/import_hooks.h"
#include "store/sort_thread_utility.h"
#include "tests/actions/remote_fixture.h"
#include "tests/fake_google/fake/util.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/mailbox_match.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

// State is compared as a raw number because state_and_no_run returns the row's stored integers. In
// the pairs below, done with 1 is a finished row, failed with 0 is a row that may run again, and
// failed with 1 is a row that has given up.
const auto done = raw_value(vko_action_run_state::done);
const auto failed = raw_value(vko_action_run_state::failed);

// The row is built by hand, so the stored messages still carry INBOX and UNREAD when the run
// begins. A store without INBOX afterwards is therefore the work of the run, not of creating the
// action.
TEST_F(RemoteActionTest, ArchivingAThreadSendsOneThreadModifyAndChangesTheStoreAfterTheAnswer) {
    auto thread = add_thread(3);
    auto row = action(vko_action_type::archive, {thread}, {}, {}, {"INBOX"});
    run_action(row);

    // The parts helper looks at batch parts, not at the envelope, so a size of 1 means that the
    // three messages went out as a single thread request.
    auto sent = parts("/threads/" + thread + "/modify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["removeLabelIds"],
              nlohmann::json::array({"INBOX"}));
    EXPECT_TRUE(parts("/messages/").empty());
    auto after = store_labels(thread);
    ASSERT_EQ(after.size(), 3u);
    for (auto& [id, labels] : after) EXPECT_EQ(labels, std::vector<std::string>{"UNREAD"}) << id;
    // Both maps are keyed by message id, so this compares the set of messages as well as the
    // labels of each one.
    EXPECT_EQ(after, fake_labels(thread));
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

// The thread list of the row stays empty and two of three messages are named. The middle message
// is the control: it shares the thread with the others and must keep both of its labels.
TEST_F(RemoteActionTest, MessageModeChangesExactlyTheNamedMessages) {
    auto thread = add_thread(3);
    auto ids = fake.with_state(
        [&](fake_google::fake_state& s) { return s.account(mail).thread(thread).message_ids; });
    auto row = action(vko_action_type::mark_as_read, {}, {ids[0], ids[2]}, {}, {"UNREAD"});
    run_action(row);

    // One part for each named message, ids[0] and ids[2]. A thread request would have marked
    // ids[1] as read too, which is why none may appear in the journal.
    EXPECT_EQ(parts("/messages/").size(), 2u);
    EXPECT_TRUE(parts("/threads/").empty());
    auto after = store_labels(thread);
    EXPECT_EQ(after[ids[0]], std::vector<std::string>{"INBOX"});
    EXPECT_EQ(after[ids[1]], (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(after[ids[2]], std::vector<std::string>{"INBOX"});
    EXPECT_EQ(after, fake_labels(thread));
}

TEST_F(RemoteActionTest, AHalfFailedBatchAppliesExactlyTheAnsweredItems) {
    // The three threads stand for the three outcomes of a part: applied, refused, and aimed at
    // something that is not there any more. The refused one has two messages, to show that a
    // refusal holds back the whole thread.
    auto ok = add_thread(1);
    auto broken = add_thread(2);
    auto gone = add_thread(1);
    // Deleted at the fake only, so the store still holds the message and the row still names its
    // thread when the action runs.
    fake.with_state([&](fake_google::fake_state& s) { s.account(mail).delete_thread(gone); });
    // A refusal, not a 5xx: the REST client sends busy parts again.
    fake.failures().add({.method = "POST",
                         .path_pattern = ".*/threads/" + broken + "/modify",
                         .status = 403,
                         .scope = fake_google::failure_scope::batch_part});
    auto row = action(vko_action_type::archive, {ok, broken, gone}, {}, {}, {"INBOX"});
    run_action(row);

    // One part for each thread of the row. The refusal of one does not keep the others from being
    // sent, and none is sent twice.
    EXPECT_EQ(parts("/modify").size(), 3u);
    EXPECT_EQ(store_labels(ok).begin()->second, std::vector<std::string>{"UNREAD"});
    // A thread Gmail no longer has counts as answered: its stored message loses INBOX as if the
    // change had been applied, and only the refused thread is left to retry. There is no
    // comparison with the fake here, since the thread is gone from it.
    EXPECT_EQ(store_labels(gone).begin()->second, std::vector<std::string>{"UNREAD"});
    for (auto& [id, labels] : store_labels(broken))
        EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"})) << id;
    EXPECT_EQ(store_labels(ok), fake_labels(ok));
    EXPECT_EQ(store_labels(broken), fake_labels(broken));
    // Kept runnable, to be retried.
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));
}

// A retry of a run that failed for some items sends only those: an item
// Gmail applied is no longer pending, so a change made to it on Gmail since
// is not overturned.
TEST_F(RemoteActionTest, ARetryOfAHalfFailedRunSendsOnlyTheRefusedItems) {
    // The flag by_message decides whether the row names messages or threads, which are sent to
    // different paths and tracked as pending separately. For trash the list of labels to remove is
    // empty, because the action type alone says what happens to the labels.
    struct retry_case {
        const char* name;
        vko_action_type type;
        bool by_message;
        std::vector<std::string> remove;
    };
    const retry_case cases[] = {
        {"archive", vko_action_type::archive, false, {"INBOX"}},
        {"trash", vko_action_type::trash, false, {}},
        {"archive by message", vko_action_type::archive, true, {"INBOX"}},
        {"trash by message", vko_action_type::trash, true, {}},
    };
    for (const auto& c : cases) {
        const auto applied = add_thread(1);
        const auto refused = add_thread(1);
        // Gives the id the row and the request path will carry: the thread id itself, or the id of
        // the thread's one message. Taking the front message is enough because both threads are
        // made with a single message.
        auto item = [&](const std::string& thread_id) {
            if (!c.by_message) return thread_id;
            return fake.with_state([&](fake_google::fake_state& s) {
                return s.account(mail).thread(thread_id).message_ids.front();
            });
        };
        const std::vector<std::string> items{item(applied), item(refused)};
        // No method is given and the tail of the path is optional, so one rule fits the archive
        // and trash requests of both modes. It has to be spent after the first run, as the second
        // run of the same row is expected to succeed.
        fake.failures().add({.path_pattern = ".*/(threads|messages)/" + items[1] + "(/.*)?",
                             .status = 403,
                             .scope = fake_google::failure_scope::batch_part});
        auto row = c.by_message ? action(c.type, {}, items, {}, c.remove)
                                : action(c.type, items, {}, {}, c.remove);
        run_action(row);
        ASSERT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0})) << c.name;
        // Between the runs the store must already tell the two items apart. The pending actions
        // are read from the thread or from its message, matching what the row names.
        write([&](transaction& tx) {
            auto pending = [&](const std::string& thread_id) {
                auto thread = tx.fetch_one<VKOThread>(key("gmailThreadId") == thread_id);
                if (!c.by_message)
                    return VKOActionUtility::retryable_pending_actions(*thread).size();
                return VKOActionUtility::retryable_pending_actions(*thread->messages().front())
                    .size();
            };
            // The counts are 0 and 1 although one row covers both items: being pending is kept for
            // each item, not for the row as a whole.
            EXPECT_EQ(pending(applied), 0u) << c.name;
            EXPECT_EQ(pending(refused), 1u) << c.name;
        });

        // Without clearing, the two parts of the first run would be counted along with the retry
        // and the size below would be 3 instead of 1.
        fake.journal().clear();
        run_action(row);
        auto sent = parts(c.by_message ? "/messages/" : "/threads/");
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_NE(sent[0].path.find(items[1]), std::string::npos) << c.name;
        EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1})) << c.name;
        // Both ended as the command makes them, at Gmail and in the store.
        auto labels = [](const labels_by_message& by_message) {
            // The two threads have different message ids, so whole maps could never be equal. Each
            // has one message, and its label list is what gets compared.
            return by_message.begin()->second;
        };
        EXPECT_EQ(labels(fake_labels(refused)), labels(fake_labels(applied))) << c.name;
        EXPECT_EQ(labels(store_labels(refused)), labels(store_labels(applied))) << c.name;
    }
}

TEST_F(RemoteActionTest, AFailedRequestChangesNothingAndAtFiveTriesFailsForGood) {
    auto thread = add_thread(2);
    // The pattern hits the batch envelope and not a part in it, so no item gets an answer of its
    // own and the store has nothing to apply.
    fake.failures().add({.path_pattern = "/batch.*", .status = 403, .times = -1});
    auto row = action(vko_action_type::archive, {thread}, {}, {}, {"INBOX"});
    // The retry count is set in advance, which makes this run the last try without four failing
    // runs before it. The same refusal with a fresh row leaves the second number at 0; here it has
    // to become 1.
    write([&](transaction& tx) { VKOActionUtility::in_transaction(tx, row)->set_action_retry(5); });
    run_action(row);

    for (auto& [id, labels] : store_labels(thread))
        EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"})) << id;
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{1}));
}

TEST_F(RemoteActionTest, StarAndTrashRankTheContactsOfEachAnsweredMessage) {
    std::mutex mutex;
    std::vector<std::pair<std::string, contact_rank>> ranked;
    // The hook notes the message and the event of each call. Each use of the list takes the lock,
    // so the hook may be called from a thread other than the test's.
    VKOImportHooks::set_contact_ranker([&](VKOMessage& m, contact_rank event, transaction&) {
        std::lock_guard lock(mutex);
        ranked.emplace_back(m.gmailMessageId().value_or(""), event);
    });
    // An event of nullopt means that the action must not rank anybody. Archive is that case, and
    // it shows that the ranking depends on the action type and not merely on a successful answer.
    struct rank_case {
        const char* name;
        vko_action_type type;
        std::vector<std::string> add, remove;
        std::optional<contact_rank> event;
    };
    const rank_case cases[] = {
        {"star", vko_action_type::mark_as_starred, {"STARRED"}, {}, contact_rank::rank_star},
        {"trash", vko_action_type::trash, {}, {}, contact_rank::rank_trash},
        {"archive", vko_action_type::archive, {}, {"INBOX"}, std::nullopt},
    };
    for (auto& c : cases) {
        auto answered = add_thread(2);
        auto refused = add_thread(1);
        fake.failures().add({.method = "POST",
                             .path_pattern = ".*/threads/" + refused + "/.*",
                             .status = 403,
                             .scope = fake_google::failure_scope::batch_part});
        {
            // The list is shared by all the cases, so calls from the case before must be dropped.
            // The lock is released before the run, since the hook takes the same mutex.
            std::lock_guard lock(mutex);
            ranked.clear();
        }
        run_action(action(c.type, {answered, refused}, {}, c.add, c.remove));
        // The expected list comes from the answered thread alone: two entries for star or trash,
        // none for archive. A call for the refused thread would show up as an extra entry. The map
        // yields the ids in sorted order, which is why the calls are sorted before comparing.
        std::vector<std::pair<std::string, contact_rank>> want;
        if (c.event)
            for (auto& [id, labels] : fake_labels(answered)) want.emplace_back(id, *c.event);
        std::lock_guard lock(mutex);
        std::ranges::sort(ranked);
        EXPECT_EQ(ranked, want) << c.name << ": each message Gmail changed, once";
    }
    // The hook is kept beyond this test and refers to the local mutex and list, so it must be
    // taken out before they go out of scope. Otherwise the next action to rank a contact would
    // write to dead objects.
    VKOImportHooks::set_contact_ranker({});
}

TEST_F(RemoteActionTest, AReadFlagRefusedForGoodComesBackFromGmail) {
    // Only this thread at the fake, so that the whole mailbox can be compared.
    fake.with_state([&](fake_google::fake_state& s) {
        // Spam and trash are included because a listing leaves them out otherwise, and a single
        // seeded message left behind would keep the store from ever matching the fake.
        auto& box = s.account(mail);
        fake_google::list_request all{.include_spam_trash = true, .max_results = 1000};
        for (auto* m : box.list_messages(all).items) box.delete_message(m->id);
        return 0;
    });
    auto thread = add_thread(2);
    ASSERT_TRUE(store_matches_fake(*store_, fake, mail));

    // Read at once in the store, as the command does; Gmail refuses it.
    auto row = action(vko_action_type::mark_as_read, {thread}, {}, {}, {"UNREAD"});
    // Two things are prepared at once: with the count at 5 the coming refusal is final, and the
    // local flag change puts the store ahead of Gmail. A row that could still be retried would
    // have no reason to give up the local change yet.
    write([&](transaction& tx) {
        auto r = VKOActionUtility::in_transaction(tx, row);
        r->set_action_retry(5);
        for (auto& t : r->action_threads())
            VKOSortThreadUtility::apply_local_flag_action(*t, vko_action_type::mark_as_read, tx);
    });
    // The mismatch is checked first, because the match at the end would prove nothing if the local
    // change had not taken place.
    ASSERT_FALSE(store_matches_fake(*store_, fake, mail)) << "read locally only";
    // The character class covers both spellings, modify on a thread or message and batchModify, so
    // the flag change is refused whichever request carries it.
    fake.failures().add(
        {.method = "POST", .path_pattern = ".*[mM]odify", .status = 403, .times = -1});
    run_action(row);
    ASSERT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{1}));

    // The thread is looked up again and takes Gmail's labels back.
    run_until([&] { return bool(store_matches_fake(*store_, fake, mail)); },
              std::chrono::seconds(20));
    // The wait above may also end by running out of time, and its result is not looked at. This
    // second comparison decides the test.
    EXPECT_TRUE(store_matches_fake(*store_, fake, mail));
    EXPECT_FALSE(parts("/threads/" + thread).empty()) << "looked up";
}

TEST_F(RemoteActionTest, TrashLeavesTheAnsweredMessagesInTheTrashFolderOnly) {
    auto thread = add_thread(2);
    auto refused = add_thread(1);
    fake.failures().add({.method = "POST",
                         .path_pattern = ".*/threads/" + refused + "/trash",
                         .status = 403,
                         .scope = fake_google::failure_scope::batch_part});
    // No folders are given to add or remove. That INBOX and UNREAD go and TRASH comes has to
    // follow from the action type and from Gmail's answer.
    auto row = action(vko_action_type::trash, {thread, refused}, {}, {}, {});
    run_action(row);

    EXPECT_EQ(parts("/trash").size(), 2u);
    for (auto& [id, labels] : store_labels(thread))
        EXPECT_EQ(labels, std::vector<std::string>{"TRASH"}) << id;
    // Besides its folders a message has a trash flag of its own, which must change together with
    // them.
    write([&](transaction& tx) {
        for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == thread))
            EXPECT_EQ(m->trash(), 1);
    });
    EXPECT_EQ(store_labels(refused).begin()->second, (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));
}

TEST_F(RemoteActionTest, DeleteRemovesOnlyTheAnsweredItemsOfTheAction) {
    auto doomed = add_thread(2);
    auto refused = add_thread(1);
    auto bystander = add_thread(1);
    // A delete request ends with the thread id, so unlike the modify and trash rules this pattern
    // has nothing after it.
    fake.failures().add({.method = "DELETE",
                         .path_pattern = ".*/threads/" + refused,
                         .status = 403,
                         .scope = fake_google::failure_scope::batch_part});
    auto row = action(vko_action_type::delete_, {doomed, refused}, {}, {}, {});
    run_action(row);

    // The deleted messages leave the store altogether instead of being moved. The refused thread
    // and the bystander are compared with the fake, which shows that neither side lost them.
    EXPECT_TRUE(store_labels(doomed).empty());
    EXPECT_EQ(store_labels(refused), fake_labels(refused));
    EXPECT_EQ(store_labels(bystander), fake_labels(bystander));
    EXPECT_EQ(store_labels(refused).size(), 1u);
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));

    // The retry sends what is left of the action; the bystander stays.
    fake.journal().clear();
    run_action(row);
    // Two threads were in the row at first, and one part is sent now: the deleted thread has
    // dropped out of the action. The refusal was good for one request, so this time the thread
    // goes and the row is done.
    EXPECT_EQ(parts("/threads/").size(), 1u);
    EXPECT_TRUE(store_labels(refused).empty());
    EXPECT_EQ(store_labels(bystander).size(), 1u);
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

TEST_F(RemoteActionTest, EmptyingSpamDeletesOnlySpam) {
    for (int i = 0; i < 3; ++i) add_thread(1, {"SPAM"}, {folder_type::spam});
    auto inbox = add_thread(2);
    // The state before the run is recorded from the fake, not assumed, because the mailbox also
    // holds the messages it was seeded with. The store is counted apart from it, as it has only
    // the three added here.
    const auto spam_ids = fake_ids("SPAM");
    const auto inbox_ids = fake_ids("INBOX");
    const auto stored_spam = store_ids("SPAM");
    ASSERT_EQ(stored_spam.size(), 3u);
    const auto total = fake.with_state(
        [&](fake_google::fake_state& s) { return s.account(mail).message_count(); });
    auto row = action(vko_action_type::clean_all, {}, {}, {}, {"SPAM"});
    run_action(row);

    auto lists = fake.journal().find("GET", "/gmail/v1/users/me/messages");
    // Emptying works in passes: list the label, delete what was listed, list again, and stop when
    // nothing comes back. One pass of deletes therefore means two list requests.
    ASSERT_EQ(lists.size(), 2u) << "one pass, then one that lists nothing";
    for (auto& list : lists) EXPECT_EQ(list.params("labelIds"), std::vector<std::string>{"SPAM"});
    auto deletes = fake.journal().find("POST", "/gmail/v1/users/me/messages/batchDelete");
    ASSERT_EQ(deletes.size(), 1u);
    auto sent = nlohmann::json::parse(deletes[0].body)["ids"].get<std::vector<std::string>>();
    // Compared as sets, since the order of the ids in the request does not matter.
    EXPECT_EQ(std::set(sent.begin(), sent.end()), spam_ids);

    EXPECT_TRUE(fake_ids("SPAM").empty());
    EXPECT_EQ(fake_ids("INBOX"), inbox_ids);
    // The total must fall by exactly the number of spam messages. This catches a loss in labels
    // that the test does not look at, such as sent mail or drafts.
    EXPECT_EQ(fake.with_state(
                  [&](fake_google::fake_state& s) { return s.account(mail).message_count(); }),
              total - spam_ids.size());
    EXPECT_TRUE(store_ids("SPAM").empty());
    EXPECT_EQ(store_labels(inbox).size(), 2u);
    EXPECT_EQ(store_labels(inbox), fake_labels(inbox));
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

TEST_F(RemoteActionTest, TheEmptyButtonDeletesTheFolderForGoodAndRefreshesIt) {
    add_thread(2, {"TRASH"}, {folder_type::trash});
    auto inbox = add_thread(1);
    std::shared_ptr<VKOFolder> trash, refreshed;
    write([&](transaction& tx) {
        trash = folder(VKOActionUtility::in_transaction(tx, account_), folder_type::trash);
    });
    std::atomic<bool> ended{false};
    std::optional<VKOError> outcome;
    // The refresher is set for the class, not for this one cleaner, and writes to a local of the
    // test. That is why it is removed again below, once the cleaning has ended.
    VKOFolderCleaner::set_folder_refresher(
        [&](const std::shared_ptr<VKOFolder>& f) { refreshed = f; });
    VKOFolderCleaner cleaner;
    // The error is stored before the atomic flag is raised. The test waits for the flag, so the
    // outcome is complete by the time it is read.
    cleaner.clean(trash, [&](std::optional<VKOError> error) {
        outcome = error;
        ended = true;
    });
    ASSERT_TRUE(run_until([&] { return ended.load(); }));
    VKOFolderCleaner::set_folder_refresher(nullptr);

    EXPECT_FALSE(outcome);
    // The same folder object that was passed in is handed to the refresher and kept by the
    // cleaner.
    EXPECT_EQ(refreshed, trash);
    EXPECT_EQ(cleaner.clean_folderx, trash);
    EXPECT_TRUE(fake_ids("TRASH").empty());
    EXPECT_TRUE(store_ids("TRASH").empty());
    EXPECT_EQ(store_labels(inbox), fake_labels(inbox));

    bool told = false;
    VKOSpecialOperation::completion missing = [&](std::optional<VKOError> error) {
        told = error == VKOError(data_error::missing_folder);
    };
    // Without a folder there is nothing to run, and the completion is called before clean returns:
    // the flag is checked right after it, with no waiting in between.
    std::make_shared<VKOSpecialOperation>()->clean(nullptr, true, missing);
    EXPECT_TRUE(told);
}

TEST_F(RemoteActionTest, ArchivingAllOfTheInboxTakesOnlyTheLabelOff) {
    auto first = add_thread(2);
    // The label is looked up by name because its id is chosen at the fake. The second thread
    // carries it next to INBOX, to show that archiving leaves other labels alone.
    const auto work = fake.with_state(
        [&](fake_google::fake_state& s) { return s.account(mail).find_label_by_name("Work")->id; });
    auto second = add_thread(1, {"INBOX", work}, {folder_type::inbox, folder_type::generic});
    auto row = action(vko_action_type::archive_all, {}, {}, {}, {"INBOX"});
    run_action(row);

    // Archiving all and emptying a folder both work on a whole label, but here the bulk request
    // has to be batchModify. A batchDelete would destroy the messages.
    EXPECT_TRUE(fake.journal().find("POST", "/gmail/v1/users/me/messages/batchDelete").empty());
    ASSERT_EQ(fake.journal().find("POST", "/gmail/v1/users/me/messages/batchModify").size(), 1u);
    EXPECT_TRUE(store_ids("INBOX").empty());
    for (auto& [id, labels] : store_labels(first))
        EXPECT_EQ(labels, std::vector<std::string>{"UNREAD"}) << id;
    EXPECT_EQ(store_labels(first), fake_labels(first));
    // The two sides name this label differently: the stored folder has the label id Work, the fake
    // has the id looked up above. Each is checked against its own value, where the first thread
    // can be compared directly.
    EXPECT_EQ(store_labels(second).begin()->second, std::vector<std::string>{"Work"});
    EXPECT_EQ(fake_labels(second).begin()->second, std::vector<std::string>{work});
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

TEST_F(RemoteActionTest, AFolderWithoutARealLabelIsNeverEmptied) {
    auto thread = add_thread(2);
    std::shared_ptr<VKOFolder> unlabelled;
    write([&](transaction& tx) {
        unlabelled = make_folder(tx, VKOActionUtility::in_transaction(tx, account_),
                                 folder_type::generic, "Local");
        unlabelled->set_gmailLabelId(std::string());
    });
    // Each case holds a function instead of a finished row, so the row is created in its own turn
    // of the loop, after the journal was cleared.
    const std::pair<const char*, std::function<std::shared_ptr<VKOAction>()>> cases[] = {
        {"all mail", [&] { return action(vko_action_type::clean_all, {}, {}, {}, {"ALL MAIL"}); }},
        {"empty label id",
         [&] {
             // The row starts without folders and gets the folder object itself, since the helper
             // finds folders by a real label id, which this one lacks.
             auto row = action(vko_action_type::clean_all, {}, {}, {}, {});
             write([&](transaction& tx) {
                 VKOActionUtility::in_transaction(tx, row)->add_action_folders_remove(
                     VKOActionUtility::in_transaction(tx, unlabelled));
             });
             return row;
         }},
    };
    for (auto& [name, make] : cases) {
        fake.journal().clear();
        auto row = make();
        run_action(row);
        // Not even a list request may go out. Gmail answers a listing without a label filter with
        // messages from the whole mailbox, and the next step would delete them, so the run has to
        // fail before it sends anything.
        EXPECT_TRUE(requests().empty()) << name;
        EXPECT_EQ(state_and_no_run(row).first, failed) << name;
        EXPECT_EQ(store_labels(thread).size(), 2u) << name;
        EXPECT_EQ(store_labels(thread), fake_labels(thread)) << name;
    }
}

TEST_F(RemoteActionTest, AFailedPassStopsThatFolderAndTheEmptyingEndsWithTheError) {
    for (int i = 0; i < 2; ++i) add_thread(1, {"SPAM"}, {folder_type::spam});
    const auto before = fake_ids("SPAM");
    // The refusal meets the first batchDelete and is then spent, so the second run of the same row
    // further down can go through.
    fake.failures().add(
        {.method = "POST", .path_pattern = ".*/messages/batchDelete", .status = 403});
    auto row = action(vko_action_type::clean_all, {}, {}, {}, {"SPAM"});
    run_action(row);

    // Gmail refused: nothing was deleted on either side, and the row waits
    // for its retry.
    EXPECT_EQ(fake_ids("SPAM"), before);
    // The stored copies must stay as long as Gmail keeps the messages. Had they been removed
    // first, a refused delete would leave the store short of mail that still exists.
    EXPECT_EQ(store_ids("SPAM").size(), 2u);
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));

    run_action(row);
    EXPECT_TRUE(fake_ids("SPAM").empty());
    EXPECT_TRUE(store_ids("SPAM").empty());
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

TEST_F(RemoteActionTest, APartlyEmptiedFolderDoesNotStopTheNextAccountButFailsTheAction) {
    const std::string other = "carol@example.net";
    std::shared_ptr<VKOFolder> all_spam;
    // The row will name the spam folder of an account of type all, which stands for the spam of
    // the enabled accounts. The order values decide who comes first: ann has 1 and carol 2, so the
    // single refusal set up below falls on ann.
    write([&](transaction& tx) {
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(raw_value(account_type::all));
        all->set_accountState(raw_value(account_state::enabled));
        all->set_order(-1);
        all_spam = make_folder(tx, all, folder_type::spam, "SPAM");
        VKOActionUtility::in_transaction(tx, account_)->set_order(1);
        signed_in(tx, other)->set_order(2);
    });
    // This message exists at the fake only, so the count of stored spam further down is ann's one
    // message. Carol's result is checked at the fake.
    const auto carol_spam = fake.with_state([&](fake_google::fake_state& s) {
        return s.account(other)
            .insert_message("From: x@example.org\r\nSubject: spam\r\n\r\nbuy\r\n", {"SPAM"})
            .id;
    });
    add_thread(1, {"SPAM"}, {folder_type::spam});
    const auto ann_spam = fake_ids("SPAM");
    fake.failures().add(
        {.method = "POST", .path_pattern = ".*/messages/batchDelete", .status = 403});

    auto row = action(vko_action_type::clean_all, {}, {}, {}, {});
    // Added by hand because the helper searches the folders of the row's own account, and this
    // folder belongs to the other one.
    write([&](transaction& tx) {
        VKOActionUtility::in_transaction(tx, row)->add_action_folders_remove(
            VKOActionUtility::in_transaction(tx, all_spam));
    });
    run_action(row);

    // Two requests, ann's refused one and carol's that succeeded. If the failure ended the whole
    // run there would be one.
    EXPECT_EQ(fake.journal().find("POST", "/gmail/v1/users/me/messages/batchDelete").size(), 2u);
    EXPECT_EQ(fake_ids("SPAM"), ann_spam) << "the first account's pass failed";
    EXPECT_EQ(store_ids("SPAM").size(), 1u);
    EXPECT_TRUE(fake.with_state([&](fake_google::fake_state& s) {
        return s.account(other).list_messages({.label_ids = {"SPAM"}}).items.empty();
    })) << carol_spam;
    std::string error;
    // One account succeeded, yet the row must end as failed and keep an error text, or the part
    // left behind would go unnoticed.
    with_row(row, [&](VKOAction& r) {
        EXPECT_EQ(r.action_run_state(), failed);
        error = r.action_error().value_or("");
    });
    EXPECT_FALSE(error.empty());
}

TEST_F(RemoteActionTest, AnActionRefreshesTheCountersOfTheFoldersItTouched) {
    // The field shown is the label of the folder on screen during the action, and refreshed lists
    // the labels whose counters are fetched afterwards. It is compared as a vector, so the order
    // counts too.
    struct refresh_case {
        const char* name;
        vko_action_type type;
        std::vector<std::string> remove;
        const char* shown;
        std::vector<std::string> refreshed;
    };
    // The folders the action changed come first, then the shown one, which is left out if it is
    // already in the list: archiving from INBOX while INBOX is shown gives one request, not two.
    // Marking as read asks for no counter at all, even with the inbox on screen.
    const refresh_case cases[] = {
        {"archive while Work is shown",
         vko_action_type::archive,
         {"INBOX"},
         "Work",
         {"INBOX", "Work"}},
        {"trash while the inbox is shown", vko_action_type::trash, {}, "INBOX", {"TRASH", "INBOX"}},
        {"shown folder already touched", vko_action_type::archive, {"INBOX"}, "INBOX", {"INBOX"}},
        {"mark as read", vko_action_type::mark_as_read, {"UNREAD"}, "INBOX", {}},
    };
    for (auto& c : cases) {
        auto thread = add_thread(1);
        auto row = action(c.type, {thread}, {}, {}, c.remove);
        write([&](transaction& tx) {
            auto account = VKOActionUtility::in_transaction(tx, account_);
            VKOActionUtility::in_transaction(tx, row)->set_action_current_folder(
                folders_for_label_ids({c.shown}, *account).front());
        });
        fake.journal().clear();
        run_action(row);
        // The refreshes run on a queue of their own and may still be under way when the action has
        // ended. Without this wait they could be missing here or turn up in the journal of the
        // next case.
        folder_info_queue().wait_until_all_operations_finished();
        std::vector<std::string> refreshed;
        // Keeps what follows "/labels/" in a GET line. That text is 8 characters long, so a line
        // ending in /labels/INBOX gives INBOX.
        for (auto& line : requests())
            if (auto at = line.find("/labels/");
                line.starts_with("GET ") && at != std::string::npos)
                refreshed.push_back(line.substr(at + 8));
        EXPECT_EQ(refreshed, c.refreshed) << c.name;
        EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1})) << c.name;
    }
}

// Adds to the signed-in account what an invitation needs: a second own address through an alias, a
// message with an attached invite.ics, and fresh folders for files. Tests put events at the fake,
// answer through a row, and then compare the event at the fake with the answer stored on the
// attachment.
class CalendarAnswerTest : public RemoteActionTest {
  protected:
    void SetUp() override {
        RemoteActionTest::SetUp();
        VKOConfig::shared().app_file_path = fresh_folder("calendar_files");
        // The configuration is shared by the whole process, so the old path is kept here and put
        // back in TearDown.
        saved_temp_ =
            std::exchange(VKOConfig::shared().app_system_temp_path, fresh_folder("calendar_temp"));
        write([&](transaction& tx) {
            auto account = VKOActionUtility::in_transaction(tx, account_);
            auto alias = tx.insert<VKOAlias>();
            alias->set_mail("ann.work@example.com");
            alias->set_account(account);
            auto message = add_message(tx, account, "cal-thread", at(), {folder_type::inbox});
            message->set_gmailMessageId("cal-message");
            attachment_ = tx.insert<VKOAttachment>();
            attachment_->set_gmailAttachmentId("invite.ics");
            attachment_->set_name(std::string("invite.ics"));
            attachment_->set_message(message);
            inbox_ = folder(account, folder_type::inbox);
        });
    }

    void TearDown() override {
        VKOConfig::shared().app_file_path.reset();
        VKOConfig::shared().app_system_temp_path = saved_temp_;
        RemoteActionTest::TearDown();
    }

    // Events are appended, so the order of the calls is the order at the fake. Two events may
    // share a UID, which the tests use to see which one is answered.
    void add_event(const std::string& id, const std::string& uid, nlohmann::json attendees) {
        fake.with_state([&](fake_google::fake_state& s) {
            s.account(mail).events().push_back({{"id", id},
                                                {"iCalUID", uid},
                                                {"summary", "Planning"},
                                                {"attendees", std::move(attendees)}});
        });
    }
    // Returns a copy of the event, or a null value if no event has the id.
    nlohmann::json fake_event(const std::string& id) {
        return fake.with_state([&](fake_google::fake_state& s) {
            for (auto& e : s.account(mail).events())
                if (e["id"] == id) return e;
            return nlohmann::json();
        });
    }
    // Builds the row directly with the UID it is given, without reading the attached file. That
    // allows UIDs that match no event, or an empty one.
    std::shared_ptr<VKOAction> answer(calendar_action reply, const std::string& uid) {
        std::shared_ptr<VKOAction> row;
        write([&](transaction& tx) {
            row = tx.insert<VKOAction>();
            row->set_action_type(
                std::string(action_type_raw_value(vko_action_type::modify_calendar)));
            row->set_action_account(VKOActionUtility::in_transaction(tx, account_));
            row->set_action_is_retryable(1);
            row->set_action_attachment(VKOActionUtility::in_transaction(tx, attachment_));
            row->set_attachment_calendar_action(raw_value(reply));
            row->set_attachment_calendar_event_uid(uid);
        });
        return row;
    }
    // Starts at -1, which is neither an answer nor the 0 of an unanswered invitation, so a read
    // that did not happen cannot pass for either.
    std::int16_t stored_answer() {
        std::int16_t out = -1;
        write([&](transaction& tx) {
            out = VKOActionUtility::in_transaction(tx, attachment_)->event_invite();
        });
        return out;
    }

    static nlohmann::json attendee(const std::string& email, const std::string& status) {
        return {{"email", email}, {"responseStatus", status}};
    }
    // The statuses keep the order of the attendees, so the position in an expected list tells
    // whose answer it is.
    static std::vector<std::string> statuses(const nlohmann::json& event) {
        std::vector<std::string> out;
        for (auto& a : event["attendees"]) out.push_back(a["responseStatus"]);
        return out;
    }

    std::shared_ptr<VKOAttachment> attachment_;
    std::shared_ptr<VKOFolder> inbox_;
    std::filesystem::path saved_temp_;
};

TEST_F(CalendarAnswerTest, TheAnswerPatchesOnlyTheOwnAttendeesOfTheFirstListedEvent) {
    // The field own is the user's address as written in the event, which need not be how the
    // account spells it. The field status is the word Calendar uses for the reply.
    struct answer_case {
        const char* name;
        calendar_action reply;
        std::string own;
        const char* status;
    };
    const answer_case cases[] = {
        {"accept, address in other case and padded", calendar_action::accept, "  Ann@Example.COM ",
         "accepted"},
        {"decline through an alias", calendar_action::deny, "ann.work@example.com", "declined"},
        {"maybe", calendar_action::maybe, "ann@example.com", "tentative"},
    };
    int n = 0;
    for (auto& c : cases) {
        const auto uid = "uid-" + std::to_string(++n) + "@example.org";
        // The own attendee stands between two others, so a patch that changed the wrong entry, or
        // dropped the rest of the list, would show in the statuses.
        add_event("first" + std::to_string(n), uid,
                  {attendee("org@example.org", "accepted"), attendee(c.own, "needsAction"),
                   attendee("bob@example.org", "needsAction")});
        add_event("copy" + std::to_string(n), uid, {attendee(c.own, "needsAction")});
        fake.journal().clear();
        auto row = answer(c.reply, uid);
        run_action(row);

        auto lists = fake.journal().find("GET", "/calendar/v3/calendars/primary/events");
        ASSERT_EQ(lists.size(), 1u) << c.name;
        EXPECT_EQ(lists[0].params("iCalUID"), std::vector<std::string>{uid}) << c.name;
        const auto path = "/calendar/v3/calendars/primary/events/first" + std::to_string(n);
        std::vector<std::string> patches;
        for (auto& line : requests())
            if (line.starts_with("PATCH")) patches.push_back(line);
        // All PATCH requests are collected before comparing, whatever their path, so a patch to
        // the copy would fail here as well.
        EXPECT_EQ(patches, std::vector<std::string>{"PATCH " + path}) << c.name;
        auto sent = fake.journal().find("PATCH", path);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].params("sendNotifications"), std::vector<std::string>{"true"}) << c.name;
        // Just the middle status may change. For the decline case the list goes from accepted,
        // needsAction, needsAction to accepted, declined, needsAction.
        EXPECT_EQ(statuses(fake_event("first" + std::to_string(n))),
                  (std::vector<std::string>{"accepted", c.status, "needsAction"}))
            << c.name;
        EXPECT_EQ(statuses(fake_event("copy" + std::to_string(n))),
                  std::vector<std::string>{"needsAction"})
            << c.name;
        EXPECT_EQ(stored_answer(), raw_value(c.reply)) << c.name;
        EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1})) << c.name;
    }
}

TEST_F(CalendarAnswerTest, WithoutTheOwnAttendeeOrTheEventNothingIsPatchedAndTheActionFails) {
    // The second address begins with the user's own but goes on after it. It must not match, so
    // addresses have to be compared whole and not by their beginning.
    add_event(
        "strangers", "uid-strangers@example.org",
        {attendee("org@example.org", "accepted"), attendee("ann@example.com.evil", "needsAction")});
    const std::pair<const char*, std::string> cases[] = {
        {"no own attendee", "uid-strangers@example.org"},
        {"no such event", "uid-missing@example.org"},
        {"no UID", ""},
    };
    for (auto& [name, uid] : cases) {
        fake.journal().clear();
        auto row = answer(calendar_action::accept, uid);
        run_action(row);
        for (auto& line : requests()) EXPECT_FALSE(line.starts_with("PATCH")) << name;
        EXPECT_EQ(state_and_no_run(row).first, failed) << name;
        // The answer on the attachment stays at 0, so the invitation does not look answered when
        // Calendar was never changed.
        EXPECT_EQ(stored_answer(), 0) << name;
    }
    EXPECT_EQ(statuses(fake_event("strangers")),
              (std::vector<std::string>{"accepted", "needsAction"}));
}

TEST_F(CalendarAnswerTest, AnInvitationIsAnsweredByTheUidOfItsDownloadedFile) {
    write([&](transaction& tx) {
        auto invite = VKOActionUtility::in_transaction(tx, attachment_);
        // The content is passed as base64url text, the form in which Gmail delivers attachment
        // data. The downloaded flag is set after the file is written.
        ASSERT_TRUE(write_attachment_to_disk(
            *invite, fake_google::base64url_encode("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                                                   "BEGIN:VEVENT\r\nUID:evt-123@example.org\r\n"
                                                   "SUMMARY:Planning\r\nEND:VEVENT\r\n"
                                                   "END:VCALENDAR\r\n")));
        invite->set_downloaded(1);
    });
    // Goes through the operation that creates actions, unlike the rows built by hand above,
    // because finding the UID in the file is part of creating the action. The base class is named
    // in the call since this lambda hides its create method.
    auto create = [&](calendar_action reply) {
        auto info = std::make_shared<VKORunActionInfo>(inbox_);
        info->action_type = vko_action_type::modify_calendar;
        info->attachments = std::vector<std::shared_ptr<VKOAttachment>>{attachment_};
        info->calendar_action = reply;
        auto op = ActionStoreTest::create(info);
        EXPECT_FALSE(op->error());
        return op->typed_result().value_or(VKOActionShadowList{});
    };

    // Taking an answer back names no event.
    auto none = create(calendar_action::none);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0]->act_event_uid.has_value());

    auto accept = create(calendar_action::accept);
    ASSERT_EQ(accept.size(), 1u);
    EXPECT_EQ(accept[0]->act_event_uid, "evt-123@example.org");
    run_action(accept[0]->action);
    // The test adds no event itself: evt0001 is at the fake from the start and is found by the UID
    // read from the file. The own attendee is the second one, as the next check confirms.
    EXPECT_EQ(statuses(fake_event("evt0001")), (std::vector<std::string>{"accepted", "accepted"}));
    EXPECT_EQ(fake_event("evt0001")["attendees"][1]["email"], "ann@example.com");
    EXPECT_EQ(stored_answer(), raw_value(calendar_action::accept));
}

}  // namespace
}  // namespace kova_test
