// Commands that did not get through at once, given through the action
// manager against the loopback fake of Google: what the retry sends, that
// the user's later command keeps the last word, and that the store ends as
// the fake's mailbox.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "actions/action_manager.h"
#include "actions/action_pending_operations.h"
#include "actions/action_undo_operation.h"
#include "store/cleanup.h"
#include "store/pending_actions.h"
#include "tests/actions/remote_fixture.h"
#include "tests/support/mailbox_match.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;

using namespace stored_run_state;

// Holds its queue until opened.
class Gate : public VKOBaseOperation {
  public:
    void execute() override {
        opened_.get_future().wait();
        finish({}, nullptr);
    }
    void open() { opened_.set_value(); }

  private:
    std::promise<void> opened_;
};

class PendingScenarioTest : public RemoteActionTest {
  protected:
    void SetUp() override {
        RemoteActionTest::SetUp();
        // The store starts empty, and so does the mailbox at the fake.
        fake.with_state([&](fake_google::fake_state& s) {
            auto& box = s.account(mail);
            fake_google::list_request all;
            all.include_spam_trash = true;
            all.max_results = box.message_count() + 1;
            std::vector<std::string> ids;
            for (const auto* thread : box.list_threads(all).items) ids.push_back(thread->id);
            for (const auto& id : ids) box.delete_thread(id);
        });
        manager_ = VKOActionManager::make();
        manager_->selected_folder = [this] { return shown_; };
        shown_ = folder_of(folder_type::inbox);
    }
    void TearDown() override {
        settle();
        RemoteActionTest::TearDown();
    }

    std::shared_ptr<VKOFolder> folder_of(folder_type type) {
        std::shared_ptr<VKOFolder> out;
        write([&](transaction& tx) {
            out = folder(VKOActionUtility::in_transaction(tx, account_), type);
        });
        return out;
    }

    std::shared_ptr<VKOThread> thread_row(const std::string& gmail_thread_id) {
        std::shared_ptr<VKOThread> out;
        write([&](transaction& tx) {
            out = tx.fetch_one<VKOThread>(key("gmailThreadId") == gmail_thread_id);
        });
        return out;
    }

    // Gives the command as the window does and waits for its completion;
    // returns the error it reported.
    std::optional<VKOError> perform(vko_action_type type,
                                    const std::vector<std::string>& gmail_thread_ids) {
        bool finished = false;
        std::optional<VKOError> outcome;
        VKOActionManager::arguments args;
        args.threads.emplace();
        for (auto& id : gmail_thread_ids) args.threads->push_back(thread_row(id));
        args.block = [&](const std::optional<VKOError>& e) {
            outcome = e;
            finished = true;
        };
        manager_->perform_action(type, std::move(args));
        EXPECT_TRUE(run_until([&] { return finished; }, 20s)) << action_type_raw_value(type);
        settle();
        return outcome;
    }

    // Waits until the queued creation, undo and retry work has run.
    void settle() {
        manager_->action_local_queue.wait_until_all_operations_finished();
        manager_->action_remote_queue.wait_until_all_operations_finished();
        folder_info_queue().wait_until_all_operations_finished();
    }

    // One pass of the retry timer, as it runs while the network is reachable.
    void retry_pass() {
        auto look_up = std::make_shared<VKOGetActionToRetryDataOperation>();
        look_up->limit = 100;
        run(look_up);
        manager_->retry_actions_round(look_up);
        settle();
    }

    ::testing::AssertionResult store_matches() { return store_matches_fake(*store_, fake, mail); }

    bool labelled(const labels_by_message& labels, const std::string& label) {
        return std::ranges::all_of(
            labels, [&](const auto& entry) { return std::ranges::count(entry.second, label) > 0; });
    }

    // Whether the thread is listed in the folder (its index row is not
    // hidden by a pending action).
    bool listed(const std::string& gmail_thread_id, folder_type type) {
        bool out = false;
        write([&](transaction& tx) {
            auto thread = tx.fetch_one<VKOThread>(key("gmailThreadId") == gmail_thread_id);
            auto r = row(*thread, folder(VKOActionUtility::in_transaction(tx, account_), type));
            out = r && r->action_removed() == 0;
        });
        return out;
    }

    void refuse_thread(const std::string& gmail_thread_id, int times = 1) {
        fake.failures().add({.method = "POST",
                             .path_pattern = ".*/threads/" + gmail_thread_id + "/modify",
                             .status = 403,
                             .times = times,
                             .scope = fake_google::failure_scope::batch_part});
    }
    // No request reaches Gmail until the failures are cleared.
    void go_offline() {
        fake.failures().add({.path_pattern = "/batch.*", .status = 403, .times = -1});
    }

    // The top-level rows a retry pass would still send.
    int waiting_for_retry() {
        int out = 0;
        write([&](transaction& tx) {
            for (auto& row : tx.fetch<VKOAction>(key("action_has_parent") == 0))
                out += may_still_run(*row) ? 1 : 0;
        });
        return out;
    }

    std::shared_ptr<VKOAction> row_of(vko_action_type type) {
        std::shared_ptr<VKOAction> out;
        write([&](transaction& tx) {
            out = tx.fetch_one<VKOAction>(key("action_type") ==
                                          std::string(action_type_raw_value(type)));
        });
        return out;
    }

    void set_state(const std::shared_ptr<VKOAction>& row, std::int16_t state) {
        with_row(row, [&](VKOAction& r) { r.set_action_run_state(state); });
    }

    std::shared_ptr<VKOActionManager> manager_;
    std::shared_ptr<VKOFolder> shown_;
};

// A command, then the user's later word on the same labels of the thread.
struct later_word_case {
    const char* name;
    vko_action_type first;
    folder_type shown_for_second;
    std::optional<vko_action_type> second;  // none: the Undo of the first
    const char* label;
    bool label_at_end;
};

const later_word_case later_word_cases[] = {
    {"unstar after a star", vko_action_type::mark_as_starred, folder_type::inbox,
     vko_action_type::mark_as_unstarred, "STARRED", false},
    {"move to inbox after an archive", vko_action_type::archive, folder_type::all_mail,
     vko_action_type::move_to_inbox, "INBOX", true},
    {"undo of an archive", vko_action_type::archive, folder_type::inbox, std::nullopt, "INBOX",
     true},
};

TEST_F(PendingScenarioTest, AStarRefusedThenUnstarredStaysUnstarredAfterTheRetry) {
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    refuse_thread(t);
    EXPECT_TRUE(perform(vko_action_type::mark_as_starred, {t}));
    EXPECT_FALSE(perform(vko_action_type::mark_as_unstarred, {t}));

    fake.journal().clear();
    retry_pass();
    EXPECT_TRUE(parts("/modify").empty()) << "the star gave way to the later unstar";
    EXPECT_FALSE(labelled(fake_labels(t), "STARRED"));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, ARetrySendsOnlyTheRefusedThreadAndLeavesOneMovedBackInTheInbox) {
    auto a = add_thread(1, {"INBOX"}, {folder_type::inbox});
    auto b = add_thread(1, {"INBOX"}, {folder_type::inbox});
    refuse_thread(b);
    EXPECT_TRUE(perform(vko_action_type::archive, {a, b}));
    EXPECT_FALSE(labelled(fake_labels(a), "INBOX"));
    EXPECT_TRUE(labelled(fake_labels(b), "INBOX"));

    // A back into the inbox from All Mail.
    shown_ = folder_of(folder_type::all_mail);
    EXPECT_FALSE(perform(vko_action_type::move_to_inbox, {a}));
    EXPECT_TRUE(listed(a, folder_type::inbox));

    fake.journal().clear();
    retry_pass();
    auto sent = parts("/modify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].path.find(b), std::string::npos);
    EXPECT_TRUE(labelled(fake_labels(a), "INBOX"));
    EXPECT_FALSE(labelled(fake_labels(b), "INBOX"));
    EXPECT_TRUE(listed(a, folder_type::inbox));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, TheRetryOfAHalfFailedArchiveLeavesAThreadMovedBackOnGmail) {
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);
    auto a = add_thread(1, {"INBOX"}, {folder_type::inbox});
    auto b = add_thread(1, {"INBOX"}, {folder_type::inbox});
    refuse_thread(b);
    EXPECT_TRUE(perform(vko_action_type::archive, {a, b}));
    ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));
    // Put back in the inbox on Gmail, from another device.
    fake.with_state(
        [&](fake_google::fake_state& s) { s.account(mail).modify_thread(a, {"INBOX"}, {}); });

    fake.journal().clear();
    retry_pass();
    auto sent = parts("/modify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].path.find(b), std::string::npos);
    EXPECT_TRUE(labelled(fake_labels(a), "INBOX"));
    EXPECT_FALSE(labelled(fake_labels(b), "INBOX"));

    // Undo reverses the whole command, the thread Gmail took at once too.
    fake.journal().clear();
    ASSERT_TRUE(undo->undo());
    ASSERT_TRUE(run_until([&] { return !parts("/modify").empty(); }));
    settle();
    EXPECT_EQ(parts("/modify").size(), 2u);
    EXPECT_TRUE(labelled(fake_labels(a), "INBOX"));
    EXPECT_TRUE(labelled(fake_labels(b), "INBOX"));
    EXPECT_TRUE(listed(a, folder_type::inbox));
    EXPECT_TRUE(listed(b, folder_type::inbox));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, ALaterCommandGivenWhileTheRetryIsInFlightKeepsTheLastWord) {
    for (const auto& c : later_word_cases) {
        SCOPED_TRACE(c.name);
        auto undo = std::make_shared<platform::undo_manager>();
        manager_->set_undo_manager(undo);
        shown_ = folder_of(folder_type::inbox);
        auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
        // Refused at first, and again by the retry.
        refuse_thread(t, 2);
        EXPECT_TRUE(perform(c.first, {t}));
        ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));

        // The retry waits behind a slow batch while the user gives the
        // later command.
        auto gate = std::make_shared<Gate>();
        manager_->action_remote_queue.add_operation(gate);
        auto look_up = std::make_shared<VKOGetActionToRetryDataOperation>();
        run(look_up);
        manager_->retry_actions_round(look_up);
        shown_ = folder_of(c.shown_for_second);
        if (c.second) {
            VKOActionManager::arguments args;
            args.threads = std::vector{thread_row(t)};
            manager_->perform_action(*c.second, std::move(args));
        } else {
            ASSERT_TRUE(undo->undo());
        }
        ASSERT_TRUE(
            run_until([&] { return manager_->action_remote_queue.operation_count() == 3; }));
        gate->open();
        settle();
        EXPECT_EQ(labelled(fake_labels(t), c.label), c.label_at_end);
        EXPECT_EQ(waiting_for_retry(), 0) << "the refused retry gave way";
        if (std::string(c.label) == "INBOX") {
            EXPECT_EQ(listed(t, folder_type::inbox), c.label_at_end);
        }

        fake.journal().clear();
        retry_pass();
        EXPECT_TRUE(parts("/modify").empty());
        EXPECT_EQ(labelled(fake_labels(t), c.label), c.label_at_end);
        EXPECT_TRUE(store_matches());
        manager_->set_undo_manager(nullptr);
    }
}

// The older row was in flight when the later command was given, and is
// failed without its outcome recorded: left so by a crash (the launch
// resumes it) or by a run that went no further (the retry pass picks it).
TEST_F(PendingScenarioTest, AnOlderCommandPickedAgainGivesWayToALaterOne) {
    enum class picker { retry_pass, launch };
    for (auto how : {picker::retry_pass, picker::launch}) {
        SCOPED_TRACE(how == picker::launch ? "launch" : "retry pass");
        auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
        refuse_thread(t);
        EXPECT_TRUE(perform(vko_action_type::mark_as_starred, {t}));
        auto star = row_of(vko_action_type::mark_as_starred);
        set_state(star, running);
        EXPECT_FALSE(perform(vko_action_type::mark_as_unstarred, {t}));
        ASSERT_FALSE(labelled(fake_labels(t), "STARRED"));

        fake.journal().clear();
        if (how == picker::retry_pass) {
            set_state(star, failed);
            retry_pass();
        } else {
            auto reset = std::make_shared<VKOResetPendingActionDataOperation>();
            reset->before = std::chrono::system_clock::now();
            run(reset);
            ASSERT_FALSE(reset->error());
            if (auto resumed = reset->typed_result(); resumed && !resumed->empty())
                manager_->run_actions(*resumed);
            settle();
        }
        EXPECT_TRUE(parts("/modify").empty());
        EXPECT_FALSE(labelled(fake_labels(t), "STARRED"));
        EXPECT_EQ(waiting_for_retry(), 0);
        EXPECT_TRUE(store_matches());
        write([&](transaction& tx) {
            for (auto& row : tx.fetch<VKOAction>()) tx.remove(row);
        });
    }
}

TEST_F(PendingScenarioTest, UndoingACommandAReplacedOneStillReversesIt) {
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);
    auto t = add_thread(1, {"INBOX", "STARRED"}, {folder_type::inbox, folder_type::starred});
    refuse_thread(t);
    EXPECT_TRUE(perform(vko_action_type::mark_as_unstarred, {t}));
    EXPECT_FALSE(perform(vko_action_type::mark_as_starred, {t}));
    ASSERT_TRUE(run_until([&] { return undo->undo_count() == 2; }));

    // Undo the star, then the refused unstar it replaced.
    for (bool starred_after : {false, true}) {
        ASSERT_TRUE(undo->undo());
        ASSERT_TRUE(run_until([&] { return labelled(fake_labels(t), "STARRED") == starred_after; }))
            << "after the undo leaving the thread " << (starred_after ? "starred" : "unstarred");
        settle();
    }
    write([&](transaction& tx) {
        for (auto& row :
             tx.fetch<VKOAction>(key("action_is_undo") == 1 && key("action_group") == 0))
            EXPECT_EQ(row->action_run_state(), done);
    });
    EXPECT_TRUE(labelled(store_labels(t), "STARRED"));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, ACommandOnOtherLabelsLeavesTheFailedOneToItsRetry) {
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    refuse_thread(t);
    EXPECT_TRUE(perform(vko_action_type::archive, {t}));
    EXPECT_FALSE(perform(vko_action_type::mark_as_starred, {t}));

    retry_pass();
    EXPECT_FALSE(labelled(fake_labels(t), "INBOX"));
    EXPECT_TRUE(labelled(fake_labels(t), "STARRED"));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, APartlyFailedBatchReportsItsFirstErrorToTheCaller) {
    auto a = add_thread(1, {"INBOX"}, {folder_type::inbox});
    auto b = add_thread(1, {"INBOX"}, {folder_type::inbox});
    refuse_thread(b);
    auto error = perform(vko_action_type::archive, {a, b});
    ASSERT_TRUE(error) << "the refusal of one thread is the command's outcome";
    EXPECT_EQ(error->code(), 403);
    // The refused thread stays hidden from the inbox while its retry waits.
    EXPECT_EQ(store_labels(a), fake_labels(a));
    EXPECT_EQ(store_labels(b), fake_labels(b));
    EXPECT_FALSE(listed(b, folder_type::inbox));
}

TEST_F(PendingScenarioTest, AnUndoGivenOfflineIsSentOnceTheNetworkIsBack) {
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    EXPECT_FALSE(perform(vko_action_type::archive, {t}));
    ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));

    go_offline();
    ASSERT_TRUE(undo->undo());
    ASSERT_TRUE(run_until([&] {
        bool has_failed_undo = false;
        write([&](transaction& tx) {
            has_failed_undo = tx.count<VKOAction>(key("action_is_undo") == 1 &&
                                                  key("action_run_state") == failed) > 0;
        });
        return has_failed_undo;
    }));
    settle();
    EXPECT_FALSE(labelled(fake_labels(t), "INBOX"));

    fake.failures().clear();
    retry_pass();
    EXPECT_TRUE(labelled(fake_labels(t), "INBOX"));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, AGroupRefusedFiveTimesShowsItsThreadsAgain) {
    // Archiving an unread thread makes a group: mark as read, then archive.
    auto t = add_thread(1);
    go_offline();
    EXPECT_TRUE(perform(vko_action_type::archive, {t}));
    EXPECT_FALSE(listed(t, folder_type::inbox)) << "hidden while the archive may still run";
    for (int pass = 1; pass < 5; ++pass) {
        retry_pass();
        EXPECT_FALSE(listed(t, folder_type::inbox)) << "after retry " << pass;
    }
    retry_pass();
    EXPECT_TRUE(listed(t, folder_type::inbox)) << "the fifth retry was the last";
    write([&](transaction& tx) {
        for (auto& row : tx.fetch<VKOAction>(key("action_has_parent") == 1)) {
            EXPECT_EQ(row->action_retry(), 5);
            EXPECT_EQ(row->action_no_run(), 1);
        }
    });
    // The read flag set locally stays until the next sync brings Gmail's
    // labels back; the inbox agrees already.
    EXPECT_TRUE(labelled(fake_labels(t), "INBOX"));
    EXPECT_TRUE(labelled(store_labels(t), "INBOX"));
}

TEST_F(PendingScenarioTest, ASingleCommandOlderThanADaySurvivesTheCleanUpAndIsSentLater) {
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    go_offline();
    EXPECT_TRUE(perform(vko_action_type::archive, {t}));
    write([&](transaction& tx) {
        for (auto& row : tx.fetch<VKOAction>())
            row->set_updateDate(std::chrono::system_clock::now() - 36h);
    });
    auto clean = std::make_shared<VKOCleanFolderlessMessagesActionDataOperation>();
    run(clean);
    ASSERT_FALSE(clean->error());
    EXPECT_EQ(action_count(), 1);

    fake.failures().clear();
    retry_pass();
    EXPECT_FALSE(labelled(fake_labels(t), "INBOX"));
    EXPECT_TRUE(store_matches());
}

TEST_F(PendingScenarioTest, ACreationQueuedBehindTenLookUpsRunsFirst) {
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    auto gate = std::make_shared<Gate>();
    manager_->action_local_queue.add_operation(gate);
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    for (int i = 0; i < 10; ++i) {
        auto look_up = std::make_shared<VKOGetActionToRetryDataOperation>();
        look_up->set_complete_block(
            [&](const std::shared_ptr<VKOBaseOperation>&) { note("look-up"); });
        manager_->action_local_queue.add_operation(look_up);
    }
    VKOActionManager::arguments args;
    args.threads = std::vector{thread_row(t)};
    args.local_block = [&] { note("created"); };
    manager_->perform_action(vko_action_type::archive, std::move(args));
    ASSERT_TRUE(run_until([&] { return manager_->action_local_queue.operation_count() == 12; }));

    gate->open();
    settle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 11u);
    EXPECT_EQ(order.front(), "created");
    EXPECT_FALSE(labelled(fake_labels(t), "INBOX"));
    EXPECT_TRUE(store_matches());
}

}  // namespace
}  // namespace kova_test
