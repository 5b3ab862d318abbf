// The thread-list sync end to end: refreshes of a folder against the fake,
// each scenario ending with the store checked against the fake's mailbox.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "content/import_hooks.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "sync/folder_unroll.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/message_download_operations.h"
#include "sync/multi_refresh_operation.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using fake_google::failure_rule;
using fake_google::failure_scope;

// One day in milliseconds: 24 * 60 * 60,000 = 86,400,000.
constexpr std::int64_t k_day = 24 * 60 * k_minute;

// Runs real refreshes through the fixture's queue and judges them from three sides: the fake's
// journal shows which requests were made and how they were batched, expect_mirrors compares the
// store with the fake's mailbox, and notified holds the subjects of the new-mail notices. Tests
// that count requests over one refresh clear the journal just before it, since the counting
// helpers read the whole journal.
class ThreadListSyncTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // SyncTest::TearDown empties the thread-list hook after each test, so the sync is
        // registered anew here.
        register_thread_list_sync();
        VKOImportHooks::set_new_message_notifier([this](const VKONewMessageInfo& info) {
            std::lock_guard lock(notified_mutex);
            notified.push_back(info.subject);
        });
    }

    // The notifier captures this, so it is taken out before the fixture is torn down; left in
    // place, it would point at a destroyed test object.
    void TearDown() override {
        VKOImportHooks::set_new_message_notifier({});
        SyncTest::TearDown();
    }

    // `count` one-message threads, a minute apart, the newest at `newest`.
    void post_threads(const std::string& mail, int count, std::int64_t newest,
                      std::vector<std::string> labels = {"INBOX"}) {
        // Counts down so that messages arrive in date order, oldest first. With count 3 they are
        // dated newest - 2 min, newest - 1 min and newest, and "Thread 0" is the newest.
        for (int i = count - 1; i >= 0; --i)
            post(mail, "Thread " + std::to_string(i), labels, newest - i * k_minute);
    }

    // One refresh of the folder; its error, if any.
    std::optional<VKOError> refresh(const std::shared_ptr<VKOFolder>& folder,
                                    bool load_more = false) {
        // A new operation is built for each call. run() returns once it has ended, so its error
        // can be read straight away; an empty optional means success, which is why the tests write
        // ASSERT_FALSE(refresh(...)).
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            folder, std::nullopt, nullptr, std::nullopt, load_more, false);
        run(op);
        return op->error();
    }

    // Matches by substring, so it returns both the thread lists and the look-ups of single threads
    // below the same path.
    std::vector<fake_google::journal_entry> list_requests() {
        return requests("GET", "/gmail/v1/users/me/threads");
    }
    // Thread list requests (not thread look-ups) since the journal was cleared.
    std::vector<fake_google::journal_entry> thread_lists() {
        std::vector<fake_google::journal_entry> out;
        // Only the bare path is a list; a look-up has the thread id after it and fails this exact
        // comparison.
        for (auto& e : list_requests())
            if (e.path == "/gmail/v1/users/me/threads") out.push_back(e);
        return out;
    }
    // The number of parts of each batch of `path_part` look-ups, in order.
    std::vector<int> batch_sizes(const std::string& path_part) {
        // Part index 0 opens a new count and each further matching part raises the last one, so
        // 120 look-ups with indexes 0-49, 0-49 and 0-19 give {50, 50, 20}. This relies on the
        // journal keeping the parts of a batch together and in order, and on a batch whose first
        // part matches path_part.
        std::vector<int> out;
        for (auto& e : fake.journal().entries()) {
            if (!e.batch_part || e.path.find(path_part) == std::string::npos) continue;
            if (e.batch_index == 0) out.push_back(0);
            if (!out.empty()) ++out.back();
        }
        return out;
    }

    // What is compared per message. The defaulted equality covers all four fields, so a field
    // added here is checked by expect_mirrors too and must be filled on both the stored and the
    // fake's side.
    struct message_state {
        std::string thread;
        std::set<std::string> labels;
        bool unread = false, starred = false;
        bool operator==(const message_state&) const = default;
    };
    static std::string describe(const message_state& m) {
        std::string out = m.thread + " [";
        for (auto& l : m.labels) out += l + " ";
        return out + "] unread " + std::to_string(m.unread) + " starred " +
               std::to_string(m.starred);
    }

    // Reads the account's messages into plain values keyed by Gmail message id, so the tests can
    // compare them after the transaction has ended. Local drafts are left out because they have no
    // counterpart in the fake's mailbox to compare with.
    std::map<std::string, message_state> stored_messages(
        const std::shared_ptr<VKOAccount>& account) {
        std::map<std::string, message_state> out;
        write([&](transaction& tx) {
            auto row = existing_in(tx, account);
            for (auto& m : tx.fetch<VKOMessage>(platform::entity::key("account") == row &&
                                                platform::entity::key("local_draft") == 0)) {
                message_state s;
                // A message without a thread row gets an empty thread id instead of a null
                // dereference.
                s.thread = m->thread() ? m->thread()->gmailThreadId().value_or("") : "";
                EXPECT_EQ(m->gmailThreadId(), s.thread) << "message and thread row agree";
                // Labels are read from the folder rows linked to the message, so a label shows up
                // here only if the folder list created a folder for it. That is why the tests run
                // list_folders before they refresh.
                for (auto& f : m->folders()) s.labels.insert(f->gmailLabelId().value_or(""));
                s.unread = m->unread() != 0;
                s.starred = m->starred() != 0;
                out[m->gmailMessageId().value_or("")] = s;
            }
        });
        return out;
    }

    // The store mirrors the fake: every stored message is in the fake with
    // its thread, labels and flags, and every message of `threads` (default:
    // the threads that have a message with `label`) is stored.
    void expect_mirrors(const std::shared_ptr<VKOAccount>& account, const std::string& label,
                        std::optional<std::set<std::string>> threads = std::nullopt) {
        // Decided by pointer, so the caller must pass the fixture's own ann or carol; any other
        // pointer is compared with carol's mailbox.
        const auto mail = account == ann ? "ann@example.com" : "carol@example.net";
        std::map<std::string, message_state> remote;
        std::set<std::string> in_folder;
        fake.with_state([&](fake_google::fake_state& s) {
            auto& box = s.account(mail);
            fake_google::list_request all;
            // Spam and trash are included so that a stored message which moved there is still
            // found, and is not reported as gone from Gmail.
            all.include_spam_trash = true;
            all.max_results = 500;
            for (;;) {
                auto page = box.list_messages(all);
                for (const auto* m : page.items) {
                    message_state st{
                        m->thread_id, {}, m->has_label("UNREAD"), m->has_label("STARRED")};
                    // UNREAD and STARRED stay in the set, so they are checked twice: as folders of
                    // the stored message and as its flags. CHAT alone is not expected in the
                    // store.
                    for (auto& l : m->label_ids)
                        if (l != "CHAT") st.labels.insert(l);
                    remote[m->id] = st;
                    // A thread counts as in the folder only through a message that is in neither
                    // spam nor trash. Once it counts, all its messages are expected in the store,
                    // including those without the label, such as a sent reply.
                    if (m->has_label(label) && !m->has_label("SPAM") && !m->has_label("TRASH"))
                        in_folder.insert(m->thread_id);
                }
                if (page.next_page_token.empty()) break;
                all.page_token = page.next_page_token;
            }
            return 0;
        });
        auto local = stored_messages(account);
        for (auto& [id, state] : local) {
            auto found = remote.find(id);
            // Guards the dereference of found below. A failed ASSERT leaves this helper only; the
            // calling test goes on.
            ASSERT_NE(found, remote.end()) << id << " is stored but gone from Gmail";
            EXPECT_EQ(found->second, state)
                << id << ": Gmail " << describe(found->second) << " stored " << describe(state);
        }
        for (auto& [id, state] : remote) {
            // An empty set differs from no set: with no set the threads in the folder must be
            // complete, while an empty set matches no thread and turns this half of the check off.
            // Tests that store only part of the inbox pass the empty set, and then just the
            // correctness of what is stored is checked.
            if (threads.value_or(in_folder).count(state.thread)) {
                EXPECT_TRUE(local.count(id))
                    << id << " of thread " << state.thread << " not stored";
            }
        }
    }

    std::size_t notified_count() {
        std::lock_guard lock(notified_mutex);
        return notified.size();
    }

    // Guards notified, which the notifier fills while operations run on the queue.
    std::mutex notified_mutex;
    std::vector<std::string> notified;
};

TEST_F(ThreadListSyncTest, AnInboxIsMirroredWithItsThreadsLabelsAndFlags) {
    list_folders(ann);
    auto inbox = folder_of(ann, "INBOX");
    ASSERT_FALSE(refresh(inbox));
    auto lists = thread_lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].params("maxResults"), std::vector<std::string>{"50"});
    EXPECT_EQ(lists[0].params("labelIds"), std::vector<std::string>{"INBOX"});
    // list_requests() also holds the list request itself, so the format is checked on the batched
    // look-ups only.
    for (auto& e : list_requests()) {
        if (e.batch_part) {
            EXPECT_EQ(e.params("format"), std::vector<std::string>{"minimal"});
        }
    }
    expect_mirrors(ann, "INBOX");
    // The kick-off thread: the message, the sent reply and the unread reply.
    auto stored = stored_messages(ann);
    std::map<std::string, int> per_thread;
    for (auto& [id, m] : stored) ++per_thread[m.thread];
    EXPECT_EQ(
        std::count_if(per_thread.begin(), per_thread.end(), [](auto& p) { return p.second == 3; }),
        1);
    EXPECT_EQ(notified_count(), 0u) << "an account's first sync raises no new-mail notice";

    // Nothing new: the second pass downloads nothing; from the third on,
    // threads unchanged since they were last compared are not looked up.
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(requests("GET", "/messages/").empty());
    expect_mirrors(ann, "INBOX");
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    // The list is still requested once, as it is what shows whether a thread has changed; only the
    // look-ups fall away.
    EXPECT_EQ(thread_lists().size(), 1u);
    EXPECT_TRUE(batch_sizes("/threads/").empty());

    // One message is starred on Gmail: only its thread is looked up.
    auto starred = fake.with_state([&](fake_google::fake_state& s) {
        auto& box = s.account("ann@example.com");
        fake_google::list_request unread;
        unread.label_ids = {"UNREAD", "INBOX"};
        auto id = box.list_messages(unread).items.front()->id;
        return box.modify_message(id, {"STARRED"}, {}).id;
    });
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    // One batch with a single part: the thread of the starred message.
    EXPECT_EQ(batch_sizes("/threads/"), std::vector<int>{1});
    expect_mirrors(ann, "INBOX");
    EXPECT_TRUE(stored_messages(ann).at(starred).starred);
}

// The 230 recent threads span 229 minutes, so the first two pages of 100 stay well within a day.
// The third page takes the last 30 of them and then older threads, and no fourth page is asked
// for.
TEST_F(ThreadListSyncTest, FirstSyncListsOnePageOf50ThenPagesOf100WhileWithinADay) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    // 100 threads three days back, then 230 recent ones a minute apart.
    post_threads("carol@example.net", 100, k_start - 3 * k_day);
    post_threads("carol@example.net", 230, k_start);

    ASSERT_FALSE(refresh(inbox));
    ASSERT_EQ(thread_lists().size(), 1u);
    EXPECT_EQ(batch_sizes("/threads/"), std::vector<int>{50});
    EXPECT_EQ(stored_messages(carol).size(), 50u);
    // The inbox holds far more than the 50 stored threads, so completeness is not asked for.
    expect_mirrors(carol, "INBOX", std::set<std::string>{});
    EXPECT_EQ(notified_count(), 0u);

    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    auto lists = thread_lists();
    ASSERT_EQ(lists.size(), 3u) << "200 listed threads still reach back less than a day";
    for (auto& e : lists) EXPECT_EQ(e.params("maxResults"), std::vector<std::string>{"100"});
    EXPECT_TRUE(lists[0].params("pageToken").empty());
    EXPECT_FALSE(lists[2].params("pageToken").empty());
    // The 50 threads stored by the first refresh are looked up again along with the 250 new ones;
    // an unchanged thread is skipped only once it has been compared.
    EXPECT_EQ(batch_sizes("/threads/"), (std::vector<int>{100, 100, 100}));
    EXPECT_EQ(stored_messages(carol).size(), 300u);
    expect_mirrors(carol, "INBOX", std::set<std::string>{});

    // 25 new messages: ten to a batch.
    post_threads("carol@example.net", 25, k_start + 30 * k_minute);
    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox));
    EXPECT_EQ(batch_sizes("/messages/"), (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(notified_count(), 0u) << "read mail raises no notice";
}

TEST_F(ThreadListSyncTest, LoadMoreListsOlderThreadsBeforeTheOldestStoredDate) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    post_threads("carol@example.net", 120, k_start);
    ASSERT_FALSE(refresh(inbox));
    ASSERT_EQ(stored_messages(carol).size(), 50u);

    fake.journal().clear();
    ASSERT_FALSE(refresh(inbox, true));
    auto lists = thread_lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].params("maxResults"), std::vector<std::string>{"50"});
    // The first refresh stored the threads dated 0 to 49 minutes before k_start, so the oldest
    // stored date is k_start - 49 min = 1,711,926,660,000 ms. Gmail's before: takes seconds, hence
    // 1711926660.
    auto oldest_seconds = (k_start - 49 * k_minute) / 1000;
    EXPECT_EQ(lists[0].params("q"),
              std::vector<std::string>{"before:" + std::to_string(oldest_seconds)});
    // Fifty more threads, those 50 to 99 minutes back. The thread at the boundary is not listed
    // again, or fewer than fifty would be new.
    EXPECT_EQ(stored_messages(carol).size(), 100u);
    expect_mirrors(carol, "INBOX", std::set<std::string>{});
}

TEST_F(ThreadListSyncTest, NewMailAfterTheFirstSyncRaisesOneNotice) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    // The account's first sync, which raises no notice; without it the messages below would be
    // part of that silent pass.
    ASSERT_FALSE(refresh(inbox));
    ASSERT_EQ(notified_count(), 0u);
    post("carol@example.net", "Fresh news", {"INBOX", "UNREAD"}, k_start);
    post("carol@example.net", "Seen news", {"INBOX"}, k_start + k_minute);
    ASSERT_FALSE(refresh(inbox));
    // Both messages are new, but only the unread one is told.
    EXPECT_EQ(notified, std::vector<std::string>{"Fresh news"});
    expect_mirrors(carol, "INBOX");
}

// An inbox listed before counts as listed though it is empty now: its first
// new mail is told, whether the inbox was empty at the first sync or emptied
// since.
TEST_F(ThreadListSyncTest, TheFirstNewMailIntoAnEmptyInboxRaisesANotice) {
    const auto archive_inbox = [&] {
        fake.with_state([&](fake_google::fake_state& s) {
            auto& box = s.account(k_carol);
            fake_google::list_request in_inbox;
            in_inbox.label_ids = {"INBOX"};
            // A mailbox has no more threads than messages, so one page of this size holds them all
            // and no paging is needed. The + 1 keeps the limit above zero for an empty mailbox.
            in_inbox.max_results = box.message_count() + 1;
            // The ids are copied out first, because taking INBOX off a thread changes the very
            // listing being walked.
            std::vector<std::string> ids;
            for (const auto* thread : box.list_threads(in_inbox).items) ids.push_back(thread->id);
            for (const auto& id : ids) box.modify_thread(id, {}, {"INBOX"});
        });
    };
    archive_inbox();
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    ASSERT_FALSE(refresh(inbox));
    ASSERT_EQ(notified_count(), 0u) << "the account's first sync";

    post(k_carol, "First news", {"INBOX", "UNREAD"}, k_start);
    ASSERT_FALSE(refresh(inbox));
    EXPECT_EQ(notified, std::vector<std::string>{"First news"});

    archive_inbox();
    ASSERT_FALSE(refresh(inbox));
    // Dated a day before "First news", so the notice cannot depend on the message being newer than
    // the last one told.
    post(k_carol, "Later news", {"INBOX", "UNREAD"}, k_start - k_day);
    ASSERT_FALSE(refresh(inbox));
    EXPECT_EQ(notified, (std::vector<std::string>{"First news", "Later news"}));
    expect_mirrors(carol, "INBOX");
}

TEST_F(ThreadListSyncTest, AReplyMovesTheThreadsRepresentativeAndLabelsFollowGmail) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    auto first = post("carol@example.net", "Plans", {"INBOX"}, k_start);
    post("carol@example.net", "Other", {"INBOX"}, k_start + k_minute);
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");

    // A reply lands in the thread: the stored representative is no longer
    // Gmail's, loses the folder and gets it back from its labels.
    post("carol@example.net", "Re: Plans", {"INBOX", "UNREAD", "STARRED"}, k_start + 2 * k_minute,
         first.thread);
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");
    // The older message keeps INBOX although the reply now stands for the thread in the list.
    EXPECT_EQ(stored_messages(carol).at(first.id).labels, std::set<std::string>{"INBOX"});

    // The older message is archived on Gmail: the thread's listing brings
    // its new labels.
    fake.with_state([&](fake_google::fake_state& s) {
        // The reply keeps its INBOX label, so the thread stays listed while one of its messages
        // has left the folder.
        return s.account("carol@example.net").modify_message(first.id, {}, {"INBOX"}).id;
    });
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");
    // The message loses its folder but stays stored; at() would throw if it had been deleted.
    EXPECT_TRUE(stored_messages(carol).at(first.id).labels.empty());

    // The whole thread leaves the inbox, then comes back.
    fake.with_state([&](fake_google::fake_state& s) {
        // No message of the thread has INBOX now, so the list no longer names it and the sync has
        // to notice its absence.
        s.account("carol@example.net").modify_thread(first.thread, {}, {"INBOX"});
        return 0;
    });
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");
    fake.with_state([&](fake_google::fake_state& s) {
        s.account("carol@example.net").modify_thread(first.thread, {"INBOX"}, {});
        return 0;
    });
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");
    // The older message had been archived on its own before; adding INBOX to the whole thread
    // brings it back too.
    EXPECT_EQ(stored_messages(carol).at(first.id).labels, std::set<std::string>{"INBOX"});
}

TEST_F(ThreadListSyncTest, APendingActionHoldsTheLocalLabels) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    auto posted = post("carol@example.net", "Keep", {"INBOX", "UNREAD"}, k_start);
    ASSERT_FALSE(refresh(inbox));
    // The user archived and read the thread; the action is still pending.
    std::shared_ptr<VKOAction> action;
    write([&](transaction& tx) {
        auto m = VKOMessageUtility::find_message(existing_in(tx, carol), posted.id, tx);
        // Inside the lambda a failed ASSERT returns from the lambda only, but it still keeps the
        // null message from being used below.
        ASSERT_TRUE(m);
        for (auto& f : m->folders()) m->remove_folders(f);
        // The flags follow from the folders, so they are worked out again after the folders are
        // removed; this is what marks the message as read.
        VKOMessageUtility::update_flags_from_folders(*m, tx);
        action = tx.insert<VKOAction>();
        action->set_action_is_retryable(1);
        // The link to the thread is what ties the pending action to the messages whose labels must
        // be held.
        action->add_action_threads(m->thread());
    });
    // Gmail now has INBOX, UNREAD and STARRED while the store has no label, so a refresh that
    // ignored the action would show up in the next check.
    fake.with_state([&](fake_google::fake_state& s) {
        return s.account("carol@example.net").modify_message(posted.id, {"STARRED"}, {}).id;
    });
    ASSERT_FALSE(refresh(inbox));
    EXPECT_TRUE(stored_messages(carol).at(posted.id).labels.empty());

    write([&](transaction& tx) {
        existing_in(tx, action)->set_action_run_state(raw_value(vko_action_run_state::canceled));
    });
    // Nothing changed on Gmail since the last refresh, yet its labels must now arrive: a thread
    // held back by an action must not be taken as already compared.
    ASSERT_FALSE(refresh(inbox));
    expect_mirrors(carol, "INBOX");
}

TEST_F(ThreadListSyncTest, AFailedThirdPageFailsTheRefreshButKeepsTheFirstTwo) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    post_threads("carol@example.net", 260, k_start);
    ASSERT_FALSE(refresh(inbox));
    // Added after the first refresh, whose list request therefore does not use up the skip. The
    // next refresh gets its first two pages and fails on the third.
    fake.failures().add(failure_rule{.method = "GET",
                                     .path_pattern = "/gmail/v1/users/me/threads",
                                     .status = 400,
                                     .skip = 2,
                                     .scope = failure_scope::request});
    EXPECT_TRUE(refresh(inbox));
    // One list from the first refresh and three from the second, as the journal was not cleared; a
    // retry of the failed page would make it five.
    EXPECT_EQ(thread_lists().size(), 4u);
    // Two pages of 100, which include the 50 threads stored before.
    EXPECT_EQ(stored_messages(carol).size(), 200u);
    expect_mirrors(carol, "INBOX", std::set<std::string>{});
}

TEST_F(ThreadListSyncTest, FailedEntriesOfABatchAreLeftOutAndTheirThreadsKeepTheFolder) {
    list_folders(carol);
    auto inbox = folder_of(carol, "INBOX");
    // With the message already in carol's inbox these nine make ten threads.
    post_threads("carol@example.net", 9, k_start);
    // Two of the ten new messages cannot be fetched.
    fake.failures().add(failure_rule{.path_pattern = ".*/messages/.*",
                                     .status = 404,
                                     .times = 2,
                                     .scope = failure_scope::batch_part});
    ASSERT_FALSE(refresh(inbox));
    // Ten messages less the two that failed; the refresh itself reports no error.
    EXPECT_EQ(stored_messages(carol).size(), 8u);
    // Both failed parts belong to the same batch and are logged in a single line.
    EXPECT_EQ(logged_count("VKOListSyncThreadParseMessagesOperation batch error"), 1u);
    expect_mirrors(carol, "INBOX", std::set<std::string>{});

    // A thread whose look-up fails is not taken as gone from the folder.
    fake.failures().add(failure_rule{.path_pattern = ".*/threads/.*",
                                     .status = 403,
                                     .times = 3,
                                     .scope = failure_scope::batch_part});
    ASSERT_FALSE(refresh(inbox));
    auto stored = stored_messages(carol);
    EXPECT_EQ(stored.size(), 8u);
    // A failed look-up says nothing about the labels, so the stored ones must stay as they were.
    for (auto& [id, m] : stored) EXPECT_TRUE(m.labels.count("INBOX")) << id;
    ASSERT_FALSE(refresh(inbox));
    // Checked without a thread set, so the two messages left out earlier must be stored by now: a
    // later refresh makes up for a failed entry.
    expect_mirrors(carol, "INBOX");
}

TEST_F(ThreadListSyncTest, TheRemoveCheckLooksAtManyThreadsInBunchesOf50) {
    list_folders(carol);
    // 120 threads of two messages each, stored in full by the thread download.
    std::vector<std::string> threads;
    // Each pair takes two minutes of its own: pair 0 has its message at k_start - 1 min and its
    // reply at k_start, pair 1 at - 3 and - 2 min. No two messages share a date, and each reply is
    // later than its message.
    for (int i = 0; i < 120; ++i) {
        auto first = post("carol@example.net", "Pair " + std::to_string(i), {"INBOX"},
                          k_start - (2 * i + 1) * k_minute);
        post("carol@example.net", "Re: Pair " + std::to_string(i), {"INBOX"},
             k_start - 2 * i * k_minute, first.thread);
        threads.push_back(first.thread);
    }
    auto download = std::make_shared<VKODownloadThreadsOperation>();
    download->account_shadow = shadow_of(carol);
    // The 120 threads are looked up in batches of 100 and 20, unlike the bunches of 50 in the
    // check below.
    download->chunk_size = 100;
    download->gmail_threads.emplace();
    for (auto& id : threads) download->gmail_threads->push_back({{"id", id}});
    run(download);
    ASSERT_FALSE(download->error());
    EXPECT_EQ(batch_sizes("/threads/"), (std::vector<int>{100, 20}));
    EXPECT_EQ(download->typed_result()->size(), 240u);

    // Gmail archived every older message.
    fake.with_state([&](fake_google::fake_state& s) {
        auto& box = s.account("carol@example.net");
        // The front id is the older message of the pair. The reply keeps INBOX, so each thread
        // stays in the folder and only one of its two messages has to lose the label.
        for (auto& id : threads)
            box.modify_message(box.thread(id).message_ids.front(), {}, {"INBOX"});
        return 0;
    });
    // Drops the look-ups of the download, which would otherwise be counted with those of the
    // check.
    fake.journal().clear();
    // Run directly instead of through a refresh, so the bunches seen are those of this operation
    // alone.
    auto check = std::make_shared<VKOListSyncThreadRemoveCheckOperation>();
    auto inbox = folder_of(carol, "INBOX");
    write([&](transaction& tx) {
        check->folder_shadow = std::make_shared<VKOFolderShadow>(existing_in(tx, inbox));
    });
    check->to_check_thread_ids = threads;
    run(check);
    ASSERT_FALSE(check->error());
    EXPECT_EQ(batch_sizes("/threads/"), (std::vector<int>{50, 50, 20}));
    // The messages seeded in carol's inbox were not downloaded here, so only the stored ones are
    // compared; that covers the 120 older messages, which must have lost INBOX.
    expect_mirrors(carol, "INBOX", std::set<std::string>{});
}

}  // namespace
}  // namespace kova_test
