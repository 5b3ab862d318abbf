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
#include "google/account_info.h"
#include "google/account_services.h"
#include "platform/google/oauth_session.h"
#include "platform/net/http_session.h"
#include "store/cleanup.h"
#include "store/message_utility.h"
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
        // The program's one manager: none left by an earlier test answers
        // this test's sign-ins or runs its commands.
        VKOActionManager::set_shared(manager_);
        manager_->selected_folder = [this] { return shown_; };
        shown_ = folder_of(folder_type::inbox);
    }
    void TearDown() override {
        settle();
        VKOActionManager::set_shared(nullptr);
        RemoteActionTest::TearDown();
    }

    std::shared_ptr<VKOFolder> folder_of(folder_type type) {
        std::shared_ptr<VKOFolder> out;
        write([&](transaction& tx) {
            out = folder(VKOActionUtility::in_transaction(tx, account_), type);
        });
        return out;
    }

    std::shared_ptr<VKOMessage> message_row(const std::string& gmail_message_id) {
        std::shared_ptr<VKOMessage> out;
        write([&](transaction& tx) {
            out = tx.fetch_one<VKOMessage>(key("gmailMessageId") == gmail_message_id);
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
        return completed(type, [&](auto block) {
            VKOActionManager::arguments args;
            args.threads.emplace();
            for (auto& id : gmail_thread_ids) args.threads->push_back(thread_row(id));
            args.block = std::move(block);
            manager_->perform_action(type, std::move(args));
        });
    }

    // Gives a request built as the folder menus build theirs.
    std::optional<VKOError> perform_request(const std::shared_ptr<VKORunActionInfo>& info) {
        return completed(info->action_type, [&](auto block) {
            info->block = std::move(block);
            manager_->run_action(info);
        });
    }

    // Puts the label on the thread as the label menu does.
    std::optional<VKOError> put_label(const std::string& gmail_thread_id,
                                      const std::shared_ptr<VKOFolder>& label) {
        auto info = std::make_shared<VKORunActionInfo>(shown_);
        info->action_type = vko_action_type::modify_label;
        info->threads = std::vector{thread_row(gmail_thread_id)};
        info->folders_add = std::vector{label};
        return perform_request(info);
    }

    template <class Give>
    std::optional<VKOError> completed(vko_action_type type, Give give) {
        bool finished = false;
        std::optional<VKOError> outcome;
        give([&](const std::optional<VKOError>& e) {
            outcome = e;
            finished = true;
        });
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

// Where a scenario's thread starts.
enum class start { read_in_inbox, unread_in_inbox, in_trash };

// A command Gmail refuses once, then the user's next word on the same
// thread, then the retry pass.
struct refused_then_case {
    const char* name;
    start from;
    vko_action_type first;
    // The refused requests: their method and their path after the
    // thread's id, and how many are refused.
    const char* method;
    const char* path;
    int refused;
    std::optional<vko_action_type> then;  // none: the Undo of the first
    bool deleted;                         // gone from Gmail at the end
    std::vector<std::string> labelled, unlabelled;
};

const refused_then_case refused_then_cases[] = {
    {"trash refused, then a star",
     start::read_in_inbox,
     vko_action_type::trash,
     "POST",
     "/trash",
     1,
     vko_action_type::mark_as_starred,
     false,
     {"TRASH", "STARRED"},
     {}},
    {"trash refused, then marked unread",
     start::read_in_inbox,
     vko_action_type::trash,
     "POST",
     "/trash",
     1,
     vko_action_type::mark_as_unread,
     false,
     {"TRASH", "UNREAD"},
     {}},
    // The trash of an unread thread marks it read first.
    {"trash of an unread thread refused, then marked read",
     start::unread_in_inbox,
     vko_action_type::trash,
     "POST",
     "/.*",
     2,
     vko_action_type::mark_as_read,
     false,
     {"TRASH"},
     {"UNREAD"}},
    {"trash refused, then a label",
     start::read_in_inbox,
     vko_action_type::trash,
     "POST",
     "/trash",
     1,
     vko_action_type::modify_label,
     false,
     {"TRASH", "Work"},
     {}},
    {"delete refused, then a star",
     start::in_trash,
     vko_action_type::delete_,
     "DELETE",
     "",
     1,
     vko_action_type::mark_as_starred,
     true,
     {},
     {}},
    {"star refused, then a trash",
     start::read_in_inbox,
     vko_action_type::mark_as_starred,
     "POST",
     "/modify",
     1,
     vko_action_type::trash,
     false,
     {"TRASH"},
     {}},
    {"trash refused, then its undo",
     start::read_in_inbox,
     vko_action_type::trash,
     "POST",
     "/trash",
     1,
     std::nullopt,
     false,
     {"INBOX"},
     {"TRASH"}},
};

TEST_F(PendingScenarioTest, TheUsersLastWordOnARefusedCommandReachesGmailAndTheStore) {
    // The store's label folder stands for the fake's label of that name.
    const auto work = fake.with_state(
        [](fake_google::fake_state& s) { return s.account(mail).find_label_by_name("Work")->id; });
    write([&](transaction& tx) {
        folder(VKOActionUtility::in_transaction(tx, account_), folder_type::generic)
            ->set_gmailLabelId(work);
    });
    auto label_id = [&](const std::string& name) { return name == "Work" ? work : name; };
    // Gmail keeps a trashed message's inbox label, which the store drops;
    // neither lists the message in the inbox.
    auto as_listed = [](labels_by_message labels) {
        for (auto& [id, l] : labels)
            if (std::ranges::count(l, "TRASH")) std::erase(l, "INBOX");
        return labels;
    };
    for (const auto& c : refused_then_cases) {
        SCOPED_TRACE(c.name);
        auto undo = std::make_shared<platform::undo_manager>();
        manager_->set_undo_manager(undo);
        shown_ = folder_of(c.from == start::in_trash ? folder_type::trash : folder_type::inbox);
        auto t = c.from == start::unread_in_inbox ? add_thread(1)
                 : c.from == start::in_trash      ? add_thread(1, {"TRASH"}, {folder_type::trash})
                                                  : add_thread(1, {"INBOX"}, {folder_type::inbox});
        fake.failures().add({.method = c.method,
                             .path_pattern = ".*/threads/" + t + c.path,
                             .status = 403,
                             .times = c.refused,
                             .scope = fake_google::failure_scope::batch_part});
        EXPECT_TRUE(perform(c.first, {t})) << "refused";

        if (c.then == vko_action_type::modify_label) {
            EXPECT_FALSE(put_label(t, folder_of(folder_type::generic)));
        } else if (c.then) {
            EXPECT_FALSE(perform(*c.then, {t}));
        } else {
            ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));
            ASSERT_TRUE(undo->undo());
            ASSERT_TRUE(run_until([&] {
                bool undone = false;
                write([&](transaction& tx) {
                    undone = tx.count<VKOAction>(key("action_is_undo") == 1 &&
                                                 key("action_group") == 0 &&
                                                 key("action_run_state") == done) > 0;
                });
                return undone;
            }));
            settle();
        }

        retry_pass();
        EXPECT_EQ(waiting_for_retry(), 0);
        const bool at_gmail = fake.with_state([&](fake_google::fake_state& s) {
            try {
                s.account(mail).thread(t);
                return true;
            } catch (const fake_google::google_error&) {
                return false;
            }
        });
        EXPECT_EQ(at_gmail, !c.deleted);
        if (!at_gmail) {
            EXPECT_TRUE(store_labels(t).empty()) << "deleted at Gmail, kept in the store";
        } else {
            for (const auto& label : c.labelled)
                EXPECT_TRUE(labelled(fake_labels(t), label_id(label))) << label;
            for (const auto& label : c.unlabelled)
                EXPECT_FALSE(labelled(fake_labels(t), label_id(label))) << label;
            EXPECT_EQ(as_listed(store_labels(t)), as_listed(fake_labels(t)));
            const bool trashed = labelled(fake_labels(t), "TRASH");
            EXPECT_EQ(listed(t, folder_type::trash), trashed);
            EXPECT_EQ(listed(t, folder_type::inbox), !trashed);
        }
        manager_->set_undo_manager(nullptr);
    }
}

TEST_F(PendingScenarioTest, MovingMailToTheInboxWhileInTheInboxLeavesItThere) {
    enum class target { thread, older_message, newer_message };
    struct move_case {
        const char* name;
        vko_action_type type;
        target what;
    };
    const move_case cases[] = {
        {"Move To the inbox, a thread", vko_action_type::move_to, target::thread},
        {"Move To the inbox, a message in it", vko_action_type::move_to, target::older_message},
        {"To Inbox, a message out of it", vko_action_type::move_to_inbox, target::newer_message},
    };
    auto inbox = folder_of(folder_type::inbox);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two messages, the newer one archived.
        auto t = add_thread(2, {"INBOX"}, {folder_type::inbox});
        auto ids = fake.with_state(
            [&](fake_google::fake_state& s) { return s.account(mail).thread(t).message_ids; });
        ASSERT_EQ(ids.size(), 2u);
        fake.with_state([&](fake_google::fake_state& s) {
            s.account(mail).modify_message(ids[1], {}, {"INBOX"});
        });
        write([&](transaction& tx) {
            auto m = tx.fetch_one<VKOMessage>(key("gmailMessageId") == ids[1]);
            VKOMessageUtility::remove_folder(*m, folder(m->account(), folder_type::inbox), tx);
        });

        // The request as the menus build it in the inbox.
        auto info = std::make_shared<VKORunActionInfo>(inbox);
        info->action_type = c.type;
        if (c.what == target::thread) {
            info->threads = std::vector{thread_row(t)};
            info->folders_remove = std::vector{inbox};
        } else {
            auto message = message_row(ids[c.what == target::older_message ? 0 : 1]);
            info->messages = std::vector{message};
            if (c.what == target::older_message) info->folders_remove = std::vector{inbox};
        }
        if (c.type == vko_action_type::move_to) info->folders_add = std::vector{inbox};
        EXPECT_FALSE(perform_request(info));

        auto labels = fake_labels(t);
        EXPECT_TRUE(std::ranges::count(labels[ids[0]], "INBOX"));
        if (c.what == target::newer_message) {
            EXPECT_TRUE(std::ranges::count(labels[ids[1]], "INBOX"));
        }
        EXPECT_TRUE(listed(t, folder_type::inbox));
        EXPECT_TRUE(store_matches());
    }
}

TEST_F(PendingScenarioTest, AStarGivenOnAMessageIsUndoneOnThatMessage) {
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);
    auto t = add_thread(1, {"INBOX"}, {folder_type::inbox});
    auto id = fake.with_state(
        [&](fake_google::fake_state& s) { return s.account(mail).thread(t).message_ids.front(); });
    auto info = std::make_shared<VKORunActionInfo>(shown_);
    info->action_type = vko_action_type::mark_as_starred;
    info->messages = std::vector{message_row(id)};
    EXPECT_FALSE(perform_request(info));
    ASSERT_TRUE(labelled(fake_labels(t), "STARRED"));
    ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));

    ASSERT_TRUE(undo->undo());
    EXPECT_TRUE(run_until([&] { return !labelled(fake_labels(t), "STARRED"); }));
    settle();
    EXPECT_TRUE(store_matches());
    manager_->set_undo_manager(nullptr);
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

// Gmail refuses the account's sign-in for good (its grants were taken back):
// the user is told once, the waiting actions stay waiting without asking
// Gmail again, and signing in again keeps the account, whose actions then
// reach Gmail in the order they were given.
TEST_F(PendingScenarioTest, ARefusedSignInIsToldOnceAndSigningInAgainSendsTheWaitingActions) {
    const auto starred = add_thread(1, {"INBOX"}, {folder_type::inbox});
    const auto archived = add_thread(1, {"INBOX"}, {folder_type::inbox});
    const auto grant = [&] {
        auto [access, refresh] = fake.issue_grant(mail);
        platform::google::AuthorizationState state;
        state.access_token = access;
        state.refresh_token = refresh;
        state.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        state.user_email = mail;
        return state;
    };
    std::string zguid;
    write([&](transaction& tx) {
        auto row = VKOActionUtility::in_transaction(tx, account_);
        auto bytes = platform::google::archive_authorization(grant());
        row->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        zguid = row->zguid().value_or("");
    });
    std::mutex mutex;
    std::vector<std::string> told;
    VKOAccountServices::set_signed_out_presenter(
        [&](const std::string& who, signed_out_reason reason) {
            std::lock_guard lock(mutex);
            told.push_back(who + (reason == signed_out_reason::grant_refused ? " refused" : " ?"));
        });
    const auto told_now = [&] {
        std::lock_guard lock(mutex);
        return told;
    };
    const auto token_requests = [&] {
        return std::ranges::count_if(fake.journal().entries(),
                                     [](const auto& e) { return e.path == "/token"; });
    };
    ASSERT_GE(fake.forget_grants(mail), 1u);

    EXPECT_TRUE(perform(vko_action_type::mark_as_starred, {starred}));
    EXPECT_TRUE(perform(vko_action_type::archive, {archived}));
    EXPECT_EQ(told_now(), std::vector<std::string>{mail + " refused"});
    EXPECT_EQ(token_requests(), 1) << "a refused grant is not offered again";
    // Done locally, as the list shows them.
    EXPECT_TRUE(store_labels(starred).begin()->second ==
                (std::vector<std::string>{"INBOX", "STARRED"}));
    EXPECT_FALSE(listed(archived, folder_type::inbox));

    // The retry passes leave them waiting, uncounted, and ask Gmail nothing.
    fake.journal().clear();
    retry_pass();
    retry_pass();
    EXPECT_TRUE(fake.journal().entries().empty());
    EXPECT_EQ(waiting_for_retry(), 2);
    write([&](transaction& tx) {
        for (auto& row : tx.fetch<VKOAction>(key("action_has_parent") == 0))
            EXPECT_EQ(row->action_retry(), 0);
    });
    EXPECT_EQ(told_now().size(), 1u);

    // Signing in again, as the add flow stores a sign-in of a known address.
    auto service = std::make_shared<platform::http_fetcher_service>();
    service->authorizer = std::make_shared<platform::oauth_session>(
        grant(), VKOGmailUtility::client_registration(), platform::http_session::shared());
    auto info = std::make_shared<VKOFetchAccountInfoOperation>();
    info->service = service;
    auto stored = std::make_shared<VKOAddAccountDataOperation>();
    stored->add_dependency(info);
    platform::operation_queue sign_in;
    sign_in.add_operations({info, stored}, true);
    ASSERT_FALSE(stored->error()) << stored->error()->localized_description();
    EXPECT_TRUE(stored->signed_in_again);
    write([&](transaction& tx) {
        auto rows = tx.fetch<VKOAccount>(key("mail") == mail);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->zguid(), zguid);
    });

    ASSERT_TRUE(run_until([&] { return waiting_for_retry() == 0; }, 20s));
    settle();
    const auto sent = parts("/modify");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].path.find(starred), std::string::npos) << sent[0].path;
    EXPECT_NE(sent[1].path.find(archived), std::string::npos) << sent[1].path;
    EXPECT_TRUE(labelled(fake_labels(starred), "STARRED"));
    EXPECT_FALSE(labelled(fake_labels(archived), "INBOX"));
    EXPECT_TRUE(store_matches());
    EXPECT_EQ(told_now().size(), 1u);
    VKOAccountServices::set_signed_out_presenter({});
}

}  // namespace
}  // namespace kova_test
