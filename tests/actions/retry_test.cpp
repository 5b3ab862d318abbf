// The periodic retry of failed actions: which rows a pass picks, and when
// the timer runs a pass, on a virtual clock and a scripted network.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "actions/action_manager.h"
#include "actions/action_pending_operations.h"
#include "actions/action_undo_operation.h"
#include "platform/dispatch/clock.h"
#include "platform/entity/predicate.h"
#include "store/sort_thread_utility.h"
#include "tests/actions/action_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using platform::reachability_status;
using platform::entity::key;

using namespace stored_run_state;

// A network whose state the test sets and reports.
class scripted_network final : public platform::reachability_monitor {
  public:
    // Shared by the test and the network object. The network is moved into the VKOReachability
    // under test, so this is the part the test can still reach to change the status later.
    struct control {
        reachability_status status{reachability_status::state::not_reachable, ""};
        report on_change;
        void set(bool reachable) {
            // The new status is stored before it is reported, so code that asks status() from
            // inside the report gets the same answer as the report carries.
            status.value = reachable ? reachability_status::state::reachable
                                     : reachability_status::state::not_reachable;
            // The callback is empty before start() and after stop(); a set() at those times
            // changes the status without telling anyone.
            if (on_change) on_change(status);
        }
    };
    explicit scripted_network(std::shared_ptr<control> c) : c_(std::move(c)) {}
    reachability_status status() const override { return c_->status; }
    // Keeps the callback without calling it. A listener therefore gets no report of the status it
    // starts with and has to ask status() for it.
    void start(report on_change) override { c_->on_change = std::move(on_change); }
    void stop() override { c_->on_change = nullptr; }

  private:
    std::shared_ptr<control> c_;
};

// Writes rows straight into the store in the state a test needs and runs the selection by hand
// through pass(), without the timer. ActionRetryTimerTest below reuses the same helpers with a
// manager and a virtual clock.
class ActionRetryTest : public ActionRowTest {
  protected:
    // A top-level row in `state`, retried `retries` times, last changed
    // `minutes` from the test's reference time.
    std::shared_ptr<VKOAction> row(transaction& tx, std::int16_t state, std::int16_t retries,
                                   int minutes, std::int16_t retryable = 1) {
        auto r = insert(tx, vko_action_type::archive);
        r->set_action_run_state(state);
        r->set_action_retry(retries);
        r->set_action_is_retryable(retryable);
        // A pass takes the newest rows first, so this date decides a row's place: 4 minutes comes
        // before 1, and -1000 lies far behind both.
        r->set_updateDate(at() + std::chrono::minutes(minutes));
        return r;
    }
    // The retryable flags go on the sub-actions, since a group qualifies through them: {0, 1}
    // makes a group that a pass picks, {0, 0} one that it passes over. The group's own flag is not
    // set here.
    std::shared_ptr<VKOAction> group(transaction& tx, int minutes,
                                     std::initializer_list<std::int16_t> sub_retryable) {
        auto g = insert(tx, vko_action_type::act_group);
        g->set_action_run_state(failed);
        g->set_updateDate(at() + std::chrono::minutes(minutes));
        for (auto flag : sub_retryable) {
            auto sub = insert(tx, vko_action_type::archive, g);
            sub->set_action_run_state(failed);
            sub->set_action_is_retryable(flag);
        }
        return g;
    }

    // Copies both numbers out inside the with_row callback, so callers compare plain values and
    // read no row attributes outside it.
    std::pair<std::int16_t, std::int16_t> state_and_retries(const std::shared_ptr<VKOAction>& r) {
        std::pair<std::int16_t, std::int16_t> out;
        with_row(r, [&](VKOAction& mine) { out = {mine.action_run_state(), mine.action_retry()}; });
        return out;
    }

    // Runs one selection and hands back the finished operation, whose typed_result() lists the
    // picked rows. Picking changes the rows too: they become retryng and their try is counted, so
    // two calls in a row do not give the same list.
    std::shared_ptr<VKOGetActionToRetryDataOperation> pass(int limit) {
        auto op = std::make_shared<VKOGetActionToRetryDataOperation>();
        op->limit = limit;
        run(op);
        EXPECT_FALSE(op->error());
        return op;
    }
};

// The limit counts the rows read, not the rows picked, so a pass can return fewer than its limit
// while more rows are waiting. The table holds one case for each reason to pick or skip a row, and
// the older rows fill the pass beyond its limit.
TEST_F(ActionRetryTest, APassPicksRetryableFailedTopLevelRowsNewestFirstUpToItsLimit) {
    struct expectation {
        const char* name;
        std::shared_ptr<VKOAction> row;
        bool picked;
    };
    std::vector<expectation> table;
    std::vector<std::shared_ptr<VKOAction>> older;
    write([&](transaction& tx) {
        // 120 older failed rows, more than one pass takes.
        for (int i = 0; i < 120; ++i) older.push_back(row(tx, failed, 0, -1000 + i));
        // The sub-action is failed and retryable in itself; it is left alone because it has a
        // parent, and that parent is done.
        auto done_parent = row(tx, done, 0, 9);
        auto lone_sub = insert(tx, vko_action_type::archive, done_parent);
        lone_sub->set_action_run_state(failed);
        lone_sub->set_action_is_retryable(1);
        table = {
            {"failed single row", row(tx, failed, 0, 1), true},
            {"fourth retry", row(tx, failed, 4, 2), true},
            {"fifth retry", row(tx, failed, 5, 3), false},
            {"group with a retryable sub-action", group(tx, 4, {0, 1}), true},
            {"group without a retryable sub-action", group(tx, 5, {0, 0}), false},
            {"single row that may not be retried", row(tx, failed, 0, 6, 0), false},
            {"done", row(tx, done, 0, 7), false},
            {"running", row(tx, running, 0, 8), false},
            {"failed sub-action of a done row", lone_sub, false},
        };
    });

    // The 100 newest candidates are read: five of the table's and 95 older
    // rows; the two without a retryable leaf are passed over.
    auto picked = *pass(100)->typed_result();
    // 5 table rows plus 95 older ones make the 100 read; less the two without a retryable leaf, 98
    // remain.
    ASSERT_EQ(picked.size(), 98u);
    std::vector<std::int64_t> want;
    // Table rows 3, 1 and 0 are dated 4, 2 and 1 minutes, which is newest first.
    for (auto i : {3, 1, 0}) want.push_back(table[i].row->row_id());
    // A higher index is a newer row. Of 120 rows the newest 95 are taken, so the indexes run from
    // 119 down to 25, and 0 to 24 stay behind.
    for (int i = 119; i >= 25; --i) want.push_back(older[i]->row_id());
    std::vector<std::int64_t> got;
    for (auto& shadow : picked) got.push_back(shadow->action->row_id());
    EXPECT_EQ(got, want);

    for (auto& [name, r, was_picked] : table) {
        auto [state, retries] = state_and_retries(r);
        if (was_picked) {
            EXPECT_EQ(state, retryng) << name;
        } else {
            EXPECT_NE(state, retryng) << name;
        }
    }
    // This row started with 4 tries and now has 5: the try is counted when the row is picked,
    // before any operation has run.
    EXPECT_EQ(state_and_retries(table[1].row), std::pair(retryng, std::int16_t{5}));
    // The newest of the rows left behind, just past the limit: neither its state nor its count has
    // been touched.
    EXPECT_EQ(state_and_retries(older[24]), std::pair(failed, std::int16_t{0}));

    // Picked rows are being retried, no longer failed: the next pass takes
    // the 25 left behind.
    EXPECT_EQ(pass(100)->typed_result()->size(), 25u);
    // The two failed rows without a retryable leaf are still in the store, yet they do not show up
    // in a result.
    EXPECT_TRUE(pass(100)->typed_result()->empty());
}

// Two groups with retryable sub-actions differ in the tries of the top row: 3 leaves room for
// another, 5 does not. The spent group has to be given up by the reset, and the waiting one picked
// by the pass that follows.
TEST_F(ActionRetryTest, AGroupIsJudgedByTheTriesOfItsTopLevelRow) {
    std::shared_ptr<VKOAction> waiting, spent, spent_sub;
    write([&](transaction& tx) {
        waiting = group(tx, 1, {1, 1});
        waiting->set_action_retry(3);
        // Left running by a crash during its fifth retry; its archive hides
        // the thread from the inbox.
        spent = insert(tx, vko_action_type::act_group);
        spent->set_action_run_state(running);
        spent->set_action_retry(5);
        spent_sub = insert(tx, vko_action_type::archive, spent);
        spent_sub->set_action_run_state(running);
        spent_sub->set_action_is_retryable(1);
        spent_sub->set_action_temp_remove_folder(1);
        auto account = VKOActionUtility::in_transaction(tx, account_);
        spent_sub->add_action_folders_remove(folder(account, folder_type::inbox));
        // Applied after the archive has its state, flags and folder, because those are what make
        // it hide the thread. The assertion below confirms that the inbox row starts out hidden.
        VKOSortThreadUtility::apply_pending_actions(*VKOActionUtility::in_transaction(tx, thread_));
    });
    // Returns 1 for hidden, 0 for visible and -1 when the thread has no inbox row, so a missing
    // row cannot pass for a visible one.
    auto inbox_row_hidden = [&] {
        std::int16_t hidden = -1;
        write([&](transaction& tx) {
            auto account = VKOActionUtility::in_transaction(tx, account_);
            // The base class name is needed because the row() helper of ActionRetryTest hides the
            // one in MailStoreTest.
            auto r = MailStoreTest::row(*VKOActionUtility::in_transaction(tx, thread_),
                                        folder(account, folder_type::inbox));
            if (r) hidden = r->action_removed();
        });
        return hidden;
    };
    ASSERT_EQ(inbox_row_hidden(), 1);

    // The launch reset gives the spent group up: its threads show again.
    auto reset = std::make_shared<VKOResetPendingActionDataOperation>();
    // One second ahead of the present, so that rows written a moment ago do not count as newer
    // than the limit.
    reset->before = std::chrono::system_clock::now() + 1s;
    run(reset);
    ASSERT_FALSE(reset->error());
    // Nothing is handed back to be resumed. The waiting group is not listed either, although it
    // has tries left: it is failed, and the pass below picks it up.
    EXPECT_TRUE(reset->typed_result()->empty());
    // Marking the sub-action as not to run is what ends its hold on the thread; the inbox row is
    // visible again right after.
    with_row(spent_sub, [](VKOAction& r) { EXPECT_EQ(r.action_no_run(), 1); });
    EXPECT_EQ(inbox_row_hidden(), 0);

    // A pass counts the try on the group and on each of its sub-actions.
    auto picked = *pass(100)->typed_result();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]->action->row_id(), waiting->row_id());
    write([&](transaction& tx) {
        // group() gives the sub-actions no count of their own, so the 4 is the group's 3 plus this
        // try, written down to each of them.
        for (auto& sub : VKOActionUtility::in_transaction(tx, waiting)->sub_actions())
            EXPECT_EQ(sub->action_retry(), 4);
    });
}

// Adds a real manager to the row helpers, with time and network under the test's control. A test
// advances the clock to cause a tick and sets the network to cause a report; the work itself still
// runs on the manager's queues, so results are awaited with settles() or stays().
class ActionRetryTimerTest : public ActionRetryTest {
  protected:
    void SetUp() override {
        ActionRetryTest::SetUp();
        // The virtual clock is in place before a test starts the timer, so that 30 seconds pass
        // when the test says so.
        platform::set_clock(clock);
        reachability.start_listening();
        manager->set_reachability(reachability);
    }
    void TearDown() override {
        // Set first, so that a network report arriving during the shutdown starts no new pass.
        // Both queues are then drained while the manager, the clock and the store still exist; the
        // manager goes before the clock is taken away, and the store's own teardown comes last.
        manager->terminatingx = true;
        manager->action_local_queue.wait_until_all_operations_finished();
        manager->action_remote_queue.wait_until_all_operations_finished();
        manager.reset();
        platform::set_clock(nullptr);
        ActionRetryTest::TearDown();
    }

    std::shared_ptr<VKOAction> failed_row() {
        std::shared_ptr<VKOAction> r;
        write([&](transaction& tx) { r = row(tx, failed, 0, 0); });
        return r;
    }
    // Waits for the row to settle after `retries` runs.
    bool settles(const std::shared_ptr<VKOAction>& r, std::int16_t state, std::int16_t retries) {
        // Compares state and count together, so a row that has the right state but has not yet
        // counted its try keeps the wait going.
        return run_until([&] { return state_and_retries(r) == std::pair(state, retries); });
    }
    // Nothing more happens to the row for a while of real time.
    bool stays(const std::shared_ptr<VKOAction>& r, std::pair<std::int16_t, std::int16_t> now) {
        // The wait ends early as soon as the row differs from `now`, so a true result means that
        // the full 50 ms went by without a change.
        return !run_until([&] { return state_and_retries(r) != now; }, 50ms);
    }

    std::shared_ptr<platform::manual_clock> clock = std::make_shared<platform::manual_clock>();
    std::shared_ptr<scripted_network::control> network =
        std::make_shared<scripted_network::control>();
    // Declared after `network`, which its initialiser reads, and before `manager`, so it is also
    // destroyed after the manager.
    VKOReachability reachability{std::make_unique<scripted_network>(network)};
    std::shared_ptr<VKOActionManager> manager = VKOActionManager::make();
};

TEST_F(ActionRetryTimerTest, TicksWaitForTheNetworkAndAPassRunsTheMomentItReturns) {
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    auto r = failed_row();
    manager->start_retry_timer(30);
    ASSERT_TRUE(manager->has_retry_timer());
    // Two full periods of 30 seconds, each of which would run a pass if the network were there.
    // The scripted network starts out unreachable.
    clock->advance(30s);
    clock->advance(30s);
    EXPECT_TRUE(stays(r, {failed, 0})) << "no pass while the network is away";

    // Back: a pass at once, without waiting for the next tick.
    network->set(true);
    ASSERT_TRUE(settles(r, done, 1));
    // One line means one run: the two ticks missed earlier were not saved up and made good
    // afterwards.
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{"action_archive 1"});

    // Away again: the timer is paused.
    auto later = failed_row();
    network->set(false);
    // Three periods' worth of time, with a row waiting that a pass would have picked.
    clock->advance(90s);
    EXPECT_TRUE(stays(later, {failed, 0}));
}

TEST_F(ActionRetryTimerTest, AFailingActionIsRunEveryThirtySecondsAndGivenUpAfterTheFifthRetry) {
    fake_operation(vko_action_type::archive, fake_outcome::fail);
    // Written directly instead of through set(), so no change is reported. The immediate first
    // pass can then come only from the status found when the timer starts.
    network->status.value = reachability_status::state::reachable;
    auto r = failed_row();
    // Reachable at start: the first pass runs at once.
    manager->start_retry_timer(30);
    ASSERT_TRUE(settles(r, failed, 1));
    // The first try was made at the start, so this loop covers tries 2 to 5. For n = 2 the row
    // must sit at one try until the clock moves, and then reach two.
    for (std::int16_t n = 2; n <= 5; ++n) {
        // n - 1 is computed as an int, and the braces do not allow narrowing, so the cast is
        // required.
        EXPECT_TRUE(stays(r, {failed, static_cast<std::int16_t>(n - 1)})) << "waits for the tick";
        clock->advance(30s);
        ASSERT_TRUE(settles(r, failed, n)) << n;
    }
    // The row stays failed after its fifth retry; this flag is what marks it as given up, and the
    // two further ticks leave it alone.
    with_row(r, [](VKOAction& mine) { EXPECT_EQ(mine.action_no_run(), 1); });
    clock->advance(30s);
    clock->advance(30s);
    EXPECT_TRUE(stays(r, {failed, 5}));
}

TEST_F(ActionRetryTimerTest, TheLaunchResetStartsTheTimerAndATerminatingManagerIgnoresTheNetwork) {
    EXPECT_FALSE(manager->has_retry_timer());
    manager->reset_pending_actions();
    // The timer is started some time after reset_pending_actions() has returned, so the test waits
    // for it instead of checking at once.
    ASSERT_TRUE(run_until([&] { return manager->has_retry_timer(); }));

    // With an operation that would succeed, a pass started by mistake would move the row out of
    // failed, and stays() would notice.
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    auto r = failed_row();
    manager->terminatingx = true;
    network->set(true);
    EXPECT_TRUE(stays(r, {failed, 0}));
}

// Three drafts, three outcomes: the one deleted locally is removed from the store, the one not yet
// online is passed to resend_draft, and the one already online is neither.
TEST_F(ActionRetryTest, TheLaunchResetPurgesDeletedDraftsAndHandsOnDraftsNeverUploaded) {
    std::shared_ptr<VKOLocalMessage> deleted, offline, online;
    write([&](transaction& tx) {
        auto account = VKOActionUtility::in_transaction(tx, account_);
        deleted = add_message<VKOLocalMessage>(tx, account, "d1", at(), {folder_type::draft});
        deleted->set_local_deleted_draft(1);
        offline = add_message<VKOLocalMessage>(tx, account, "d2", at(), {folder_type::draft});
        offline->set_sendAndArchive(1);
        offline->set_draft_gmailMessageId(std::string("r-2"));
        online = add_message<VKOLocalMessage>(tx, account, "d3", at(), {folder_type::draft});
        online->set_draft_is_online(1);
    });
    std::vector<VKOLocalMessageInfo> handed;
    auto op = std::make_shared<VKOResetPendingActionDataOperation>();
    op->resend_draft = [&](VKOLocalMessageInfo info) { handed.push_back(std::move(info)); };
    run(op);
    ASSERT_FALSE(op->error());

    ASSERT_EQ(handed.size(), 1u);
    // The fallback keeps a draft without a guid from matching an empty one in the info.
    EXPECT_EQ(handed[0].draft_guid, offline->zguid().value_or("?"));
    EXPECT_EQ(handed[0].gmail_draft_id, "r-2");
    EXPECT_EQ(handed[0].include_attachments, 1);
    EXPECT_EQ(handed[0].delete_local, 1);
    // Follows sendAndArchive, which was set on the draft above; the Gmail draft id is carried over
    // in the same way.
    EXPECT_EQ(handed[0].send_archive, 1);
    EXPECT_EQ(handed[0].end_editing, 0);
    write([&](transaction& tx) {
        EXPECT_FALSE(VKOActionUtility::in_transaction(tx, deleted)) << "purged";
        auto kept = VKOActionUtility::in_transaction(tx, offline);
        // Ends the callback when the draft is gone, before the next line would read through a null
        // pointer.
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->local_editing_draft(), 0);
    });
}

// A draft whose send was still waiting when the last run ended goes out
// through that send alone: uploaded again as well, it would go out twice.
TEST_F(ActionRetryTest, TheLaunchResetHandsOnNoDraftWhoseSendIsStillToRun) {
    // A draft is held back while its send can still run: created, running, or failed with tries
    // left (2 of 5). A send that is done or has used up its five tries no longer blocks the draft,
    // and an upload does not block it in any case here.
    struct row_case {
        const char* name;
        vko_action_type type;
        std::int16_t state, retries;
        bool handed;
        std::string guid = {};
    };
    std::vector<row_case> table = {
        {"send left running", vko_action_type::send_draft, running, 0, false},
        {"send failed, waiting for a retry", vko_action_type::send_draft, failed, 2, false},
        {"send left created", vko_action_type::send_draft, created, 0, false},
        // An auto-save's upload, resumed, may leave the files out.
        {"upload left running", vko_action_type::update_draft, running, 0, true},
        {"send done", vko_action_type::send_draft, done, 0, true},
        {"send given up", vko_action_type::send_draft, failed, 5, true},
    };
    write([&](transaction& tx) {
        auto account = VKOActionUtility::in_transaction(tx, account_);
        int n = 0;
        // Taken by reference because the guid of each new draft is written back into its case,
        // where the final check looks it up.
        for (auto& c : table) {
            // Not marked as online, so each draft would be handed on if no send stood in the way.
            auto draft = add_message<VKOLocalMessage>(tx, account, "d" + std::to_string(++n), at(),
                                                      {folder_type::draft});
            c.guid = draft->zguid().value_or("?");
            auto action = insert(tx, c.type);
            action->set_draft(draft);
            action->set_action_is_retryable(1);
            action->set_action_run_state(c.state);
            action->set_action_retry(c.retries);
            action->set_updateDate(at());
        }
    });
    std::set<std::string> handed;
    auto op = std::make_shared<VKOResetPendingActionDataOperation>();
    // The rows are dated at(), so a limit one minute later covers all six.
    op->before = at() + 1min;
    op->resend_draft = [&](VKOLocalMessageInfo info) { handed.insert(info.draft_guid); };
    run(op);
    ASSERT_FALSE(op->error());
    for (const auto& c : table) EXPECT_EQ(handed.count(c.guid) == 1, c.handed) << c.name;
}

TEST_F(ActionRetryTest, ThePendingActionsWindowDeletesOneRowOrAll) {
    std::shared_ptr<VKOAction> g, single;
    write([&](transaction& tx) {
        g = group(tx, 0, {1, 1});
        single = row(tx, running, 0, 1);
    });
    // Deleting the group takes its two sub-actions along: of four rows, the single one remains,
    // even though it is marked running.
    auto one = std::make_shared<VKODeleteActionsDataOperation>();
    one->action = g;
    run(one);
    EXPECT_FALSE(one->error());
    EXPECT_EQ(action_count(), 1) << "the group went with its sub-actions";

    // The test still holds its pointer to the deleted group. Asking again must end in an error,
    // not in a silent success.
    auto again = std::make_shared<VKODeleteActionsDataOperation>();
    again->action = g;
    run(again);
    ASSERT_TRUE(again->error());
    EXPECT_EQ(*again->error(), VKOError(action_error::missing_action));

    // Clears the store whatever the state of a row; the one left here is running.
    run(std::make_shared<VKOCleanAllActionsDataOperation>());
    EXPECT_EQ(action_count(), 0);
}

}  // namespace
}  // namespace kova_test
