// The app cycle on a virtual clock and a scripted network, against the fake:
// what starting queues, when the inbox timer refreshes, how refreshes are
// bracketed for listeners, and the inbox refresh of one address.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/dispatch/clock.h"
#include "sync/app_cycle_manager.h"
#include "sync/folder_info_operations.h"
#include "sync/refresh_folder_operations.h"
#include "tests/support/main_loop.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using fake_google::failure_rule;
using namespace std::chrono_literals;
using platform::reachability_status;

// The status sits behind a shared pointer, so a test can still change it after the reachability
// object has taken ownership of this monitor. start() drops the report callback: a change is not
// announced, and is seen when status() is next read.
class scripted_network final : public platform::reachability_monitor {
  public:
    explicit scripted_network(std::shared_ptr<reachability_status> s) : status_(std::move(s)) {}
    reachability_status status() const override { return *status_; }
    void start(report) override {}
    void stop() override {}

  private:
    std::shared_ptr<reachability_status> status_;
};

// Turns each event into a short text such as "start folder INBOX" or "end inbox type", so a test
// can compare whole sequences. The mutex lets now() copy the list while another thread adds to it.
class cycle_listener final : public XCycleProtocolEventProtocol {
  public:
    void cycle_event(const std::shared_ptr<VKOMultipleRefreshInfo>& info, bool started) override {
        std::lock_guard lock(mutex);
        // A folder takes precedence over a folder type; an info with neither shows up as "?" and
        // fails the comparison.
        std::string what = info->folder        ? "folder " + info->folder->path().value_or("")
                           : info->folder_type ? "inbox type"
                                               : "?";
        events.push_back((started ? "start " : "end ") + what);
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class AppCycleTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The virtual clock is in place before the manager is built, and TearDown takes it away
        // after the manager is gone, so no timer of the manager meets the real clock.
        platform::set_clock(clock);
        write([&](transaction& tx) {
            make_folder(tx, existing_in(tx, ann), folder_type::inbox, "INBOX");
            // Disabled: the folder-list sync leaves it without folders.
            dave = tx.insert<VKOAccount>();
            dave->set_mail(std::string("dave@example.org"));
            dave->set_order(2);
            dave->set_accountType(raw_value(account_type::gmail));
            dave->set_accountState(raw_value(account_state::disabled));
        });
        // The thread list step is replaced by one that finishes at once with an empty list. The
        // block has to call finish() itself, as that is what ends the step and lets the refresh go
        // on.
        VKORefreshListingFactory::set_thread_list_sync([](const VKORefreshInfo&) {
            auto step = std::make_shared<VKOBaseOperation>();
            step->set_execute_block([](const std::shared_ptr<VKOBaseOperation>& self) {
                self->finish(VKOMessageList{}, nullptr);
            });
            return step;
        });
        cycle = std::make_unique<VKOAppCycleManager>();
        cycle->set_reachability(reachability);
        // Looks the address up among the three accounts. The result stays null for an unknown
        // address, and also for Dave, who has no inbox.
        cycle->set_inbox_finder([this](const std::string& mail) {
            std::shared_ptr<VKOFolder> found;
            for (auto& account : {ann, carol, dave}) {
                write([&](transaction& tx) {
                    auto row = existing_in(tx, account);
                    if (row->mail() == mail) found = folder(row, folder_type::inbox);
                });
            }
            return found;
        });
        cycle->cycle_multi_delegate.add(listener);
    }
    void TearDown() override {
        // Refreshes still queued would reach the manager and its listener, so they end before the
        // manager is destroyed.
        settle();
        cycle.reset();
        platform::set_clock(nullptr);
        SyncTest::TearDown();
    }

    // Every queued refresh has ended and told its listeners.
    void settle() {
        // The condition is never true, so this runs the main loop for the full 20 ms and gives
        // work posted there time to reach the queue. The second run, after the queue is empty,
        // gives the closing events time to arrive.
        run_until([] { return false; }, 20ms);
        cycle->refresh_folder_queue.wait_until_all_operations_finished();
        run_until([] { return false; }, 20ms);
    }
    // The events once there are `n`; a wait that shows no more come is short.
    std::vector<std::string> events_when(std::size_t n, std::chrono::milliseconds wait = 5s) {
        // Running out of time is no failure here: the caller compares what came. To show that
        // nothing more comes, a test asks for one event more than it expects, with a short wait.
        run_until([&] { return listener->now().size() >= n; }, wait);
        settle();
        return listener->now();
    }
    void set_reachable(bool on) {
        status->value =
            on ? reachability_status::state::reachable : reachability_status::state::not_reachable;
    }

    std::shared_ptr<platform::manual_clock> clock = std::make_shared<platform::manual_clock>();
    std::shared_ptr<reachability_status> status = std::make_shared<reachability_status>(
        reachability_status{reachability_status::state::reachable, ""});
    VKOReachability reachability{std::make_unique<scripted_network>(status)};
    std::shared_ptr<cycle_listener> listener = std::make_shared<cycle_listener>();
    // Declared after the clock, reachability and listener it works with, so it is destroyed before
    // them even without TearDown.
    std::unique_ptr<VKOAppCycleManager> cycle;
    std::shared_ptr<VKOAccount> dave;
};

TEST_F(AppCycleTest, StartingListsFoldersAndRefreshesInboxesThenTicksEverySixtySecondsOnline) {
    cycle->start_cycle();
    using events = std::vector<std::string>;
    // One pair of events, not one per account: the start queues a single refresh for the inbox
    // type.
    EXPECT_EQ(events_when(2), (events{"start inbox type", "end inbox type"}));
    EXPECT_TRUE(cycle->cycle_active());
    EXPECT_TRUE(cycle->has_inbox_timer());
    // The folder list of both accounts was synced alongside.
    EXPECT_GE(requests("GET", "/labels").size(), 2u);

    // The third event is asked for but must not come: 59 seconds leave the count at 2, and the
    // next second completes the sixty.
    clock->advance(59s);
    EXPECT_EQ(events_when(3, 100ms).size(), 2u) << "no tick before sixty seconds";
    clock->advance(1s);
    EXPECT_EQ(events_when(4).size(), 4u);
    // Two refreshes have run by now but one line is logged, so the line belongs to the tick and
    // not to the start.
    EXPECT_EQ(logged_count("inbox_sync"), 1u);

    // Offline: the tick neither refreshes nor logs.
    set_reachable(false);
    // This tick falls due at 120 seconds while offline. The timer must survive it, as the tick at
    // 180 seconds has to refresh again.
    clock->advance(60s);
    EXPECT_EQ(events_when(5, 100ms).size(), 4u);
    EXPECT_EQ(logged_count("inbox_sync"), 1u);

    set_reachable(true);
    clock->advance(60s);
    // Three pairs: the start, the tick at 60 seconds and the one at 180. The tick missed offline
    // is not made up for.
    EXPECT_EQ(events_when(6), (events{"start inbox type", "end inbox type", "start inbox type",
                                      "end inbox type", "start inbox type", "end inbox type"}));
}

TEST_F(AppCycleTest, ARefreshBeforeTheStartIsBracketedAndItsErrorReachesTheCaller) {
    // The rule fails one request for the inbox label with a 404 and is then used up.
    fake.failures().add(failure_rule{
        .method = "GET", .path_pattern = ".*/labels/INBOX", .status = 404, .times = 1});
    std::shared_ptr<VKOFolder> inbox;
    write([&](transaction& tx) { inbox = folder(existing_in(tx, ann), folder_type::inbox); });
    // The outer optional tells whether the callback came, the inner one whether it carried an
    // error.
    std::optional<std::optional<VKOError>> heard;
    cycle->refresh(std::make_shared<VKOMultipleRefreshInfo>(inbox, std::nullopt, nullptr,
                                                            std::nullopt, false, false),
                   [&](std::optional<VKOError> e) { heard = e; });
    EXPECT_EQ(events_when(2), (std::vector<std::string>{"start folder INBOX", "end folder INBOX"}));
    ASSERT_TRUE(run_until([&] { return heard.has_value(); }));
    ASSERT_TRUE(heard->has_value());
    // Built from the error the caller received, so the check also proves that the log and the
    // caller got the same one.
    const auto line = "refresh_folder_op " + (*heard)->localized_description();
    EXPECT_EQ(logged_count(line), 1u);
    // The log says what failed: the status, Gmail's reason and the address.
    EXPECT_EQ((*heard)->domain(), "http");
    EXPECT_EQ((*heard)->code(), 404);
    for (const auto& part : std::vector<std::string>{
             "404", "Injected failure", fake.base_url() + "/gmail/v1/users/me/labels/INBOX"})
        EXPECT_NE(line.find(part), std::string::npos) << line;
    // A refresh asked for by hand neither starts the cycle nor sets its timer.
    EXPECT_FALSE(cycle->cycle_active());
    EXPECT_FALSE(cycle->has_inbox_timer());
}

TEST_F(AppCycleTest, AccountInboxIsRefreshedOnlyForAKnownAddressWithAnInboxWhileActive) {
    struct row {
        const char* mail;
        bool active;
        std::vector<std::string> events;
    };
    // The inactive row has to come first: nothing in the loop stops the cycle once a later row has
    // started it.
    const std::vector<row> table = {
        {"ann@example.com", false, {}},
        {"nobody@example.com", true, {}},
        {"dave@example.org", true, {}},  // no inbox folder
        {"ann@example.com", true, {"start folder INBOX", "end folder INBOX"}},
    };
    for (auto& [mail, active, want] : table) {
        // Runs for the second row only. The two events of the starting refresh are waited for
        // here, so that they are not taken for the row's own.
        if (active && !cycle->cycle_active()) {
            cycle->start_cycle_on_main();
            events_when(2);
        }
        listener->events.clear();
        bool called = false;
        std::optional<VKOError> error;
        cycle->refresh_account_inbox(mail, [&](std::optional<VKOError> e) {
            error = e;
            called = true;
        });
        // The callback must come without an error in every row, also where there is nothing to
        // refresh.
        ASSERT_TRUE(run_until([&] { return called; })) << mail;
        EXPECT_FALSE(error) << mail;
        // A row that wants no events waits 100 ms for a first one; the others wait up to 5 s for
        // their number.
        EXPECT_EQ(events_when(want.empty() ? 1 : want.size(), want.empty() ? 100ms : 5s), want)
            << mail << " active " << active;
    }
}

TEST_F(AppCycleTest, CounterRefreshesUseTheSharedInfoQueueAndCleanUpWaitsForTheCycle) {
    // Both names must mean the same queue, or the wait on folder_info_queue() below would not
    // cover the refresh asked for through the manager.
    EXPECT_EQ(&cycle->info_folder_queue, &folder_info_queue());
    fake.failures().add(failure_rule{
        .method = "GET", .path_pattern = ".*/labels/INBOX", .status = 404, .times = 1});
    std::shared_ptr<VKOFolder> inbox;
    write([&](transaction& tx) { inbox = folder(existing_in(tx, ann), folder_type::inbox); });
    cycle->refresh_folder_info(inbox);
    folder_info_queue().wait_until_all_operations_finished();
    EXPECT_EQ(logged_count("folder_info "), 1u);

    bool called = false;
    cycle->clean_folderless_messages([&](std::optional<VKOError> e) {
        EXPECT_FALSE(e);
        called = true;
    });
    // Checked without running the main loop, so the callback must have come from within the call.
    EXPECT_TRUE(called) << "an inactive cycle answers at once";
    EXPECT_TRUE(cycle->clean_messages_queue.operations().empty());

    cycle->start_cycle_on_main();
    std::optional<std::optional<VKOError>> heard;
    cycle->clean_folderless_messages([&](std::optional<VKOError> e) { heard = e; });
    // With the cycle active the answer may come later, so the loop runs until it does.
    ASSERT_TRUE(run_until([&] { return heard.has_value(); }));
    EXPECT_FALSE(heard->has_value());
}

}  // namespace
}  // namespace kova_test
