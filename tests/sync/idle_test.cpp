// The IMAP IDLE watch and its supervisor against the fake's IMAP side, on a
// virtual clock: a new message gives one inbox refresh and a new IDLE a
// second later; a refused login, a dropped connection and a cancel end the
// watch as they should; the supervisor keeps one watch per address, drops
// the watch of an account that stops qualifying, and backs off a failing one.
// End to end with real inbox refreshes: mail that came while the connection
// was down, or while a refresh ran, is stored without waiting for the poll.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/dispatch/clock.h"
#include "sync/idle_imap_operation.h"
#include "sync/idle_manager.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/multi_refresh_operation.h"
#include "tests/support/mailbox_match.h"
#include "tests/support/main_loop.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using login_kind = platform::imap::imap_error::kind;

class IdleTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        platform::set_clock(clock);
        write([&](transaction& tx) {
            for (auto& a : {ann, carol})
                existing_in(tx, a)->set_pushState(raw_value(push_condition::p_done));
        });
    }
    void TearDown() override {
        for (auto& w : watches) w->cancel();
        supervisor.reset();
        watch_queue.wait_until_all_operations_finished();
        run_until([] { return false; }, 20ms);
        platform::set_clock(nullptr);
        SyncTest::TearDown();
    }

    std::shared_ptr<VKOIdleImapOperation> watch(const std::shared_ptr<VKOAccount>& account) {
        auto w = std::make_shared<VKOIdleImapOperation>();
        w->account_shadow = shadow_of(account);
        w->idle_event_delegate = delegate;
        w->refresh_inbox = recorder();
        watches.push_back(w);
        watch_queue.add_operation(w);
        return w;
    }
    std::function<void(const std::string&)> recorder() {
        return [this](const std::string& mail) {
            std::lock_guard lock(mutex);
            refreshed.push_back(mail);
        };
    }
    std::vector<std::string> refreshes() {
        std::lock_guard lock(mutex);
        return refreshed;
    }
    std::size_t imap(const std::string& entry) { return fake.imap().count(entry); }
    bool soon(const std::function<bool()>& condition) { return run_until(condition, 5s); }
    // The watch sets its timer just after the event the test sees, so the
    // virtual clock moves on in small steps until `condition` holds: one
    // jump taken first would leave that timer in the future.
    bool soon_after_ticks(const std::function<bool()>& condition) {
        return run_until(
            [&] {
                clock->advance(100ms);
                return condition();
            },
            5s);
    }
    // Nothing of the kind happens for a while of real time.
    bool stays(const std::function<bool()>& changed) { return !run_until(changed, 100ms); }
    void deliver(const std::string& mail) {
        fake.with_state([&](fake_google::fake_state& state) {
            state.account(mail).insert_message("From: x@example.org\r\nSubject: hi\r\n\r\nnew\r\n",
                                               {"INBOX", "UNREAD"});
        });
    }
    // The snapshots of the accounts that qualify, read from the store.
    std::vector<std::shared_ptr<VKOAccountShadow>> qualifying() {
        std::vector<std::shared_ptr<VKOAccountShadow>> out;
        write([&](transaction& tx) {
            for (auto& a : {ann, carol}) {
                auto row = existing_in(tx, a);
                if (VKOIdleManager::qualifies(*row))
                    out.push_back(std::make_shared<VKOAccountShadow>(row));
            }
        });
        return out;
    }
    std::shared_ptr<VKOIdleManager> make_supervisor() {
        auto s = std::make_shared<VKOIdleManager>([this] { return qualifying(); });
        s->set_reachability(reachability);
        s->refresh_inbox = recorder();
        return s;
    }

    // Carol's folders listed and her inbox refreshed once; each IDLE signal
    // then starts a real refresh of that inbox.
    void with_real_refreshes() {
        register_thread_list_sync();
        list_folders(carol);
        inbox = folder_of(carol, "INBOX");
        ASSERT_TRUE(inbox);
        ASSERT_FALSE(refresh_inbox_now()->error());
        real_refresh = [this](const std::string& mail) {
            recorder()(mail);
            queue.add_operation(inbox_refresh());
        };
    }
    std::shared_ptr<VKOMultiRefreshFolderOperation> inbox_refresh() {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            inbox, std::nullopt, nullptr, std::nullopt, false, false);
        return op;
    }
    std::shared_ptr<VKOMultiRefreshFolderOperation> refresh_inbox_now() {
        auto op = inbox_refresh();
        run(op);
        return op;
    }
    bool stored(const std::string& gmail_id) {
        bool found = false;
        write([&](transaction& tx) {
            found = tx.fetch_one<VKOMessage>(platform::entity::key("gmailMessageId") == gmail_id) !=
                    nullptr;
        });
        return found;
    }
    // A generous bound of real time: the virtual clock stands still, so no
    // poll or delayed step can be what stores the message.
    bool stored_soon(const std::string& gmail_id) {
        return run_until([&] { return stored(gmail_id); }, 20s);
    }

    std::shared_ptr<VKOFolder> inbox;
    std::function<void(const std::string&)> real_refresh;
    std::shared_ptr<platform::manual_clock> clock = std::make_shared<platform::manual_clock>();
    VKOReachability reachability{nullptr};
    std::shared_ptr<VKOIdleImapEventProtocol> delegate =
        std::make_shared<VKOIdleImapEventProtocol>();
    platform::operation_queue watch_queue{"watches"};
    std::vector<std::shared_ptr<VKOIdleImapOperation>> watches;
    std::shared_ptr<VKOIdleManager> supervisor;
    std::mutex mutex;
    std::vector<std::string> refreshed;
};

TEST_F(IdleTest, ANewMessageGivesOneInboxRefreshAndANewIdleOneSecondLater) {
    auto w = watch(ann);
    ASSERT_TRUE(soon([&] { return imap("ann@example.com IDLE") == 1; }));
    EXPECT_EQ(imap("ann@example.com EXAMINE"), 1u);
    deliver("ann@example.com");
    ASSERT_TRUE(soon([&] { return refreshes().size() == 1; }));
    EXPECT_TRUE(stays([&] { return imap("ann@example.com IDLE") > 1; })) << "waits a second";
    ASSERT_TRUE(soon_after_ticks([&] { return imap("ann@example.com IDLE") == 2; }));
    EXPECT_EQ(refreshes(), std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(imap("- AUTHENTICATE"), 1u) << "one connection, reused";
    EXPECT_TRUE(w->is_executing());

    // Without its supervisor a change refreshes nothing, but idling goes on.
    delegate.reset();
    deliver("ann@example.com");
    ASSERT_TRUE(soon([&] { return imap("ann@example.com DONE") == 2; }));
    ASSERT_TRUE(soon_after_ticks([&] { return imap("ann@example.com IDLE") == 3; }));
    EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(IdleTest, ACancelledWatchSendsDoneAndLogoutAndRefreshesNothing) {
    auto w = watch(ann);
    ASSERT_TRUE(soon([&] { return imap("ann@example.com IDLE") == 1; }));
    w->cancel();
    EXPECT_TRUE(w->is_finished());
    ASSERT_TRUE(soon(
        [&] { return imap("ann@example.com DONE") == 1 && imap("ann@example.com LOGOUT") == 1; }));
    deliver("ann@example.com");
    clock->advance(2s);
    EXPECT_TRUE(stays([&] { return !refreshes().empty(); }));
    EXPECT_TRUE(soon([&] { return fake.imap().open_connections() == 0; }));
}

TEST_F(IdleTest, ARefusedLoginEndsAtOnceAndALostConnectionTwoSecondsLater) {
    fake.imap().refuse_logins = true;
    auto refused = watch(ann);
    ASSERT_TRUE(soon([&] { return refused->is_finished(); })) << "no clock needed";
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->domain(), "imap");
    EXPECT_EQ(refused->error()->code(), static_cast<int>(login_kind::login_refused));
    EXPECT_FALSE(refused->reached_idle());

    fake.imap().refuse_logins = false;
    auto lost = watch(carol);
    ASSERT_TRUE(soon([&] { return imap("carol@example.net IDLE") == 1; }));
    fake.imap().drop_connections();
    EXPECT_TRUE(stays([&] { return lost->is_finished(); }));
    clock->advance(2s);
    ASSERT_TRUE(soon([&] { return lost->is_finished(); }));
    EXPECT_TRUE(lost->error());
    EXPECT_TRUE(lost->reached_idle());
}

TEST_F(IdleTest, TheSupervisorKeepsOneWatchPerAddressAndDropsAccountsThatStopQualifying) {
    // Carol's row now holds ann's address and grant.
    write([&](transaction& tx) {
        auto row = existing_in(tx, carol);
        row->set_mail(std::string("ann@example.com"));
        row->set_tokenData(existing_in(tx, ann)->tokenData());
    });
    supervisor = make_supervisor();
    supervisor->start();
    ASSERT_TRUE(soon([&] { return supervisor->running().size() == 1; }));
    auto only = supervisor->running().at("ann@example.com");
    EXPECT_EQ(only->account_shadow->zguid, shadow_of(carol)->zguid) << "the later account";
    EXPECT_FALSE(supervisor->timer_running());
    ASSERT_TRUE(soon([&] { return imap("ann@example.com IDLE") == 1; }));

    // Push no longer registered: cancelled at the next firing (5 s + 2 s).
    write([&](transaction& tx) {
        for (auto& a : {ann, carol})
            existing_in(tx, a)->set_pushState(raw_value(push_condition::p_add));
    });
    clock->advance(5s);
    ASSERT_TRUE(soon([&] { return supervisor->timer_running(); }));
    clock->advance(2s);
    ASSERT_TRUE(soon([&] { return supervisor->running().empty(); }));
    EXPECT_TRUE(only->is_cancelled());
    ASSERT_TRUE(soon(
        [&] { return imap("ann@example.com DONE") == 1 && imap("ann@example.com LOGOUT") == 1; }));

    // Unreachable: no reconciliation until the network is back.
    write([&](transaction& tx) {
        auto row = existing_in(tx, ann);
        row->set_pushState(raw_value(push_condition::p_done));
    });
    supervisor->reachability_changed(false);
    clock->advance(2s);
    EXPECT_TRUE(stays([&] { return !supervisor->running().empty(); }));
    supervisor->reachability_changed(true);
    clock->advance(2s);
    ASSERT_TRUE(soon([&] { return imap("ann@example.com IDLE") == 2; }));
    EXPECT_EQ(supervisor->running().at("ann@example.com")->account_shadow->zguid,
              shadow_of(ann)->zguid);
}

TEST_F(IdleTest, AWatchThatKeepsFailingIsRetriedLessAndLessOften) {
    write([&](transaction& tx) {
        existing_in(tx, carol)->set_pushState(raw_value(push_condition::p_none));
    });
    fake.imap().refuse_logins = true;
    supervisor = make_supervisor();
    supervisor->start();
    auto attempts = [&] { return imap("- AUTHENTICATE"); };
    ASSERT_TRUE(soon([&] { return attempts() == 1; }));
    clock->advance(5s);  // the timer starts
    ASSERT_TRUE(soon([&] { return supervisor->timer_running(); }));
    for (int tick = 0; tick < 30; ++tick) {
        // Each firing finds the last watch finished before deciding.
        ASSERT_TRUE(soon([&] { return supervisor->running().empty(); }));
        clock->advance(2s);
        run_until([] { return false; }, 10ms);
    }
    ASSERT_TRUE(soon([&] { return supervisor->running().empty(); }));
    // Every 2 s for a minute would be 31 logins; doubling waits give a few.
    EXPECT_GE(attempts(), 3u);
    EXPECT_LE(attempts(), 7u);
}

TEST_F(IdleTest, MailThatCameWhileTheConnectionWasDownIsStoredOnceTheNextWatchIdles) {
    with_real_refreshes();
    supervisor = make_supervisor();
    supervisor->refresh_inbox = real_refresh;
    write([&](transaction& tx) {
        existing_in(tx, ann)->set_pushState(raw_value(push_condition::p_none));
    });
    supervisor->start();
    ASSERT_TRUE(soon([&] { return imap("carol@example.net IDLE") == 1; }));
    clock->advance(5s);  // the timer starts
    ASSERT_TRUE(soon([&] { return supervisor->timer_running(); }));

    // The server closes the connection; a message arrives before the next
    // watch has selected the inbox, so no IDLE will ever report it.
    fake.imap().drop_connections();
    ASSERT_TRUE(soon([&] { return fake.imap().open_connections() == 0; }));
    auto arrived = post("carol@example.net", "While away", {"INBOX", "UNREAD"}, 1'711'929'600'000);
    // The failed watch finishes two seconds after it noticed; a firing in
    // the same step may already have started its successor.
    ASSERT_TRUE(soon_after_ticks(
        [&] { return supervisor->running().empty() || imap("carol@example.net IDLE") == 2; }));
    clock->advance(2s);  // the next firing starts a new watch
    ASSERT_TRUE(soon([&] { return imap("carol@example.net IDLE") == 2; }));

    EXPECT_TRUE(stored_soon(arrived.id)) << "stored without the poll";
    EXPECT_EQ(refreshes(), std::vector<std::string>{"carol@example.net"}) << "exactly one refresh";
    ASSERT_TRUE(run_until([&] { return queue.operation_count() == 0; }, 20s));
    EXPECT_TRUE(store_matches_fake(*store_, fake, "carol@example.net"));

    // Idling again after a change, on the same connection, asks nothing more.
    deliver("carol@example.net");
    ASSERT_TRUE(soon([&] { return refreshes().size() == 2; }));
    ASSERT_TRUE(soon_after_ticks([&] { return imap("carol@example.net IDLE") == 3; }));
    EXPECT_TRUE(stays([&] { return refreshes().size() > 2; }));
}

TEST_F(IdleTest, MailThatCameDuringAnInboxRefreshIsStoredByOneMoreRefreshAfterIt) {
    with_real_refreshes();
    auto w = watch(carol);
    w->refresh_inbox = real_refresh;
    ASSERT_TRUE(soon([&] { return imap("carol@example.net IDLE") == 1; }));

    // A refresh that has listed the inbox and is still looking up a changed
    // thread when the new message comes.
    std::string changed;
    fake.with_state([&](fake_google::fake_state& s) {
        auto& box = s.account("carol@example.net");
        fake_google::list_request in_inbox;
        in_inbox.label_ids = {"INBOX"};
        changed = box.list_threads(in_inbox).items.front()->id;
        box.modify_thread(changed, {"STARRED"}, {});
        return 0;
    });
    fake.failures().add({.method = "POST",
                         .path_pattern = "/batch/gmail/v1",
                         .delay = 1500ms,
                         .scope = fake_google::failure_scope::request});
    auto batches = [&] { return requests("POST", "/batch/gmail/v1").size(); };
    auto before = batches();
    auto running = inbox_refresh();
    queue.add_operation(running);
    ASSERT_TRUE(soon([&] { return batches() > before; }));
    auto arrived = post("carol@example.net", "During", {"INBOX", "UNREAD"}, 1'711'929'600'000);
    ASSERT_TRUE(soon([&] { return refreshes().size() == 1; })) << "the IDLE signal";

    ASSERT_TRUE(run_until([&] { return running->is_finished(); }, 20s));
    EXPECT_TRUE(stored_soon(arrived.id)) << "stored by the refresh after it, not by the poll";
    ASSERT_TRUE(run_until([&] { return queue.operation_count() == 0; }, 20s));
    EXPECT_TRUE(store_matches_fake(*store_, fake, "carol@example.net"));
}

}  // namespace
}  // namespace kova_test
