/*
 * Checks how a batch of stored actions is run and what is written back to their rows. A test
 * registers fake operations with a chosen outcome, stores rows, takes snapshots of the top-level
 * ones and runs these as one batch. The journal then tells which local changes were completed and
 * in what order, while the stored rows tell the state, the error and whether a row may run again.
 * The fakes must be registered before the batch runs, because a type without an operation is
 * refused.
 */
#include <spdlog/sinks/null_sink.h>

#include "Core/logging/logger.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "tests/actions/action_fixture.h"
#include "tests/support/test_env.h"

namespace kova_test {
namespace {

class ActionEngineTest : public ActionRowTest {
  protected:
    // A retryable row created `minutes` after a fixed time.
    std::shared_ptr<VKOAction> insert(transaction& tx, vko_action_type type, int minutes,
                                      const std::shared_ptr<VKOAction>& parent = nullptr) {
        // The base is named because this `insert` hides the one it calls; an unqualified call
        // would find only this one.
        auto row = ActionRowTest::insert(tx, type, parent);
        row->set_action_is_retryable(1);
        // Rows run in order of creation date, so the minutes, not the order of the inserts, decide
        // which runs first.
        row->set_createDate(at() + std::chrono::minutes(minutes));
        return row;
    }

    // Takes the snapshots in one transaction and runs the batch after it has ended. Only top-level
    // rows are passed, as the members of a group come with its snapshot. The finished batch is
    // returned so that its error can be read.
    std::shared_ptr<VKOActionMultipleRunOperation> run_batch(
        const std::vector<std::shared_ptr<VKOAction>>& tops) {
        VKOActionShadowList shadows;
        write([&](transaction& tx) {
            for (auto& top : tops)
                shadows.push_back(
                    std::make_shared<VKOActionShadow>(VKOActionUtility::in_transaction(tx, top)));
        });
        auto batch = std::make_shared<VKOActionMultipleRunOperation>();
        batch->action_multiple_shadow = shadows;
        run(batch);
        return batch;
    }

    // Plain copies of the columns, so that they can be compared after the transaction that read
    // them has ended.
    struct row_state {
        std::int16_t state, no_run;
        std::optional<std::string> error;
    };
    row_state state_of(const std::shared_ptr<VKOAction>& row) {
        // Starts as zeros because `with_row` fails the test and returns without calling the check
        // when the row is not found.
        row_state out{};
        with_row(row, [&](VKOAction& r) {
            out = {r.action_run_state(), r.action_no_run(), r.action_error()};
        });
        return out;
    }
};

using namespace stored_run_state;

TEST_F(ActionEngineTest, RunsOldestFirstAndWritesEveryOutcomeUpTheTree) {
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    // `fail` throws in the request, so the local change is never reached; `fail_locally` gets its
    // answer and throws in the local change. Neither writes a journal line.
    fake_operation(vko_action_type::trash, fake_outcome::fail);
    fake_operation(vko_action_type::mark_as_read, fake_outcome::fail_locally);
    fake_operation(vko_action_type::mark_as_starred, fake_outcome::succeed);
    std::shared_ptr<VKOAction> group, late_archive, trash, read, star, single;
    write([&](transaction& tx) {
        // By minutes the order is single 1, trash 2, read 5, star 7, late archive 9. The single
        // row thus runs before the group's members although it is passed after the group, and the
        // last insert but one is not the last to run.
        group = insert(tx, vko_action_type::act_group, 0);
        late_archive = insert(tx, vko_action_type::archive, 9, group);
        trash = insert(tx, vko_action_type::trash, 2, group);
        read = insert(tx, vko_action_type::mark_as_read, 5, group);
        star = insert(tx, vko_action_type::mark_as_starred, 7, group);
        single = insert(tx, vko_action_type::archive, 1);
        // A stale error from an earlier failure goes once the row succeeds.
        single->set_action_error("old failure");
    });

    auto batch = run_batch({group, single});
    // Only the operations that reached their local change wrote a line, in
    // creation order across the group and the single row.
    EXPECT_EQ(journal_.lines(),
              (std::vector<std::string>{"action_archive 1", "action_mark_as_starred 1",
                                        "action_archive 1"}));
    // The failed request's error reaches the batch.
    ASSERT_TRUE(batch->error());
    // Two members failed, trash with this error and then mark-as-read with another. The batch
    // reports the first.
    EXPECT_EQ(*batch->error(), gmail_error::no_query);

    auto s = state_of(single);
    EXPECT_EQ(s.state, done);
    EXPECT_EQ(s.no_run, 1);
    EXPECT_EQ(s.error, std::nullopt);
    auto t = state_of(trash);
    EXPECT_EQ(t.state, failed);
    EXPECT_EQ(t.no_run, 0) << "retryable and never retried: stays runnable";
    EXPECT_EQ(t.error, VKOError(gmail_error::no_query).localized_description());
    EXPECT_EQ(state_of(read).state, failed);
    // Each member keeps the error of its own failure, even though the group above shows only the
    // first.
    EXPECT_EQ(state_of(read).error, VKOError(data_error::missing_thread).localized_description());
    EXPECT_EQ(state_of(star).state, done);
    // The group failed with its first failure and keeps that error although
    // later members failed differently or succeeded.
    auto g = state_of(group);
    EXPECT_EQ(g.state, failed);
    EXPECT_EQ(g.error, t.error);
}

TEST_F(ActionEngineTest, RetryLimitDecidesWhetherAFailedRowMayRunAgain) {
    fake_operation(vko_action_type::trash, fake_outcome::fail);
    struct retry_case {
        std::int16_t retry, retryable, expected_no_run;
    };
    // A retryable row that has been retried 4 times may still run again after this failure, and
    // one at 5 may not. A row that is not retryable is finished after its first failure, whatever
    // its count.
    for (auto c : {retry_case{4, 1, 0}, retry_case{5, 1, 1}, retry_case{0, 0, 1}}) {
        std::shared_ptr<VKOAction> row;
        write([&](transaction& tx) {
            row = insert(tx, vko_action_type::trash, 0);
            row->set_action_retry(c.retry);
            row->set_action_is_retryable(c.retryable);
        });
        run_batch({row});
        EXPECT_EQ(state_of(row).state, failed);
        EXPECT_EQ(state_of(row).no_run, c.expected_no_run) << "retry " << c.retry;
    }
}

TEST_F(ActionEngineTest, ACancelledActionCancelsItsGroupAndTheNextActionStillRuns) {
    fake_operation(vko_action_type::mark_as_spam, fake_outcome::cancel);
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    std::shared_ptr<VKOAction> group, spam, archive;
    write([&](transaction& tx) {
        group = insert(tx, vko_action_type::act_group, 0);
        spam = insert(tx, vko_action_type::mark_as_spam, 1, group);
        archive = insert(tx, vko_action_type::archive, 2);
    });
    run_batch({group, archive});
    // The cancel starts in the fake request and has to reach the action's row and then the group
    // above it.
    EXPECT_EQ(state_of(spam).state, canceled);
    // A cancelled row is finished although `insert` made it retryable; a failed one with retries
    // left would stay runnable.
    EXPECT_EQ(state_of(spam).no_run, 1);
    EXPECT_EQ(state_of(group).state, canceled);
    EXPECT_EQ(state_of(archive).state, done);
}

TEST_F(ActionEngineTest, ARowOfATypeWithoutOperationFailsAloneForGood) {
    // The shared logger outlives the test: so do what it writes to.
    static platform::user_defaults defaults(test_root() / "defaults.json");
    VKOLogger::options options;
    options.defaults = &defaults;
    options.log_folder = test_root() / "Logs";
    // The null sink discards what it is given, so the test reads the log from its files only.
    options.system_log = std::make_shared<spdlog::sinks::null_sink_mt>();
    // The logger must be set up before the batch runs, or the refusal would not be in the files
    // read below.
    VKOLogger::shared().setup(VKOEnvironment::dev, options);

    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    std::shared_ptr<VKOAction> snooze, none, archive;
    write([&](transaction& tx) {
        // Neither `snooze` nor `none` is registered. The archive row comes last to show that a
        // refused row does not stop those after it.
        snooze = insert(tx, vko_action_type::snooze, 0);
        none = insert(tx, vko_action_type::none, 1);
        archive = insert(tx, vko_action_type::archive, 2);
    });
    run_batch({snooze, none, archive});
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{"action_archive 1"});
    // The two refusals differ: a real type that has no operation is unmapped, while `none` has an
    // error of its own.
    const std::pair<std::shared_ptr<VKOAction>, action_error> refused[] = {
        {snooze, action_error::cannot_execute_unmapped}, {none, action_error::cannot_execute_none}};
    for (auto& [row, error] : refused) {
        auto s = state_of(row);
        EXPECT_EQ(s.state, failed);
        EXPECT_EQ(s.no_run, 1);
        EXPECT_EQ(s.error, VKOError(error).localized_description());
        // `insert` stored 1 here, so the engine itself cleared the flag: another try would be
        // refused in the same way.
        with_row(row, [](VKOAction& r) { EXPECT_EQ(r.action_is_retryable(), 0); });
    }
    EXPECT_EQ(state_of(archive).state, done);

    // The log names the type by its case name, not its stored raw value.
    VKOLogger::shared().flush();
    // The files are read together, so the check does not depend on which of them holds the line.
    std::string logged;
    for (const auto& file : VKOLogger::shared().fileLogger()->log_files())
        logged += platform::read_file(file);
    EXPECT_NE(logged.find("cannot_execute_unmapped [snooze]"), std::string::npos) << logged;
}

TEST_F(ActionEngineTest, RowsNotToRunAreNeitherMarkedNorRunAndAnEmptyBatchWritesNothing) {
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    std::shared_ptr<VKOAction> group, member, skipped_group, hidden;
    write([&](transaction& tx) {
        group = insert(tx, vko_action_type::act_group, 0);
        member = insert(tx, vko_action_type::archive, 1, group);
        member->set_action_no_run(1);
        skipped_group = insert(tx, vko_action_type::act_group, 2);
        skipped_group->set_action_no_run(1);
        // This row is not flagged itself; the flag on its group is enough to keep it from running.
        hidden = insert(tx, vko_action_type::archive, 3, skipped_group);
    });
    run_batch({group, skipped_group});
    EXPECT_TRUE(journal_.lines().empty());
    // The group is marked when the batch starts. Its only member does not run, so no outcome comes
    // up to replace that state.
    EXPECT_EQ(state_of(group).state, running);
    // `insert` sets no state, so 0 is what a new row holds, and the row was never marked.
    EXPECT_EQ(state_of(member).state, 0);
    EXPECT_EQ(state_of(hidden).state, 0);

    auto empty = std::make_shared<VKOActionMultipleRunOperation>();
    // A list that is set but empty ends without an error or a result, while a list that was never
    // set, as below, is an error.
    empty->action_multiple_shadow = VKOActionShadowList{};
    run(empty);
    EXPECT_FALSE(empty->error());
    EXPECT_FALSE(empty->result().has_value());

    auto missing = std::make_shared<VKOActionMultipleRunOperation>();
    run(missing);
    ASSERT_TRUE(missing->error());
    EXPECT_EQ(*missing->error(), action_error::missing_action);
}

TEST_F(ActionEngineTest, AFlaggedActionRunsWithItsSnapshotReloadedFromTheRow) {
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    std::shared_ptr<VKOAction> row;
    write([&](transaction& tx) {
        row = insert(tx, vko_action_type::archive, 0);
        row->set_action_needs_update_before_running(1);
    });
    // The snapshot is taken here and not by `run_batch`, which would run it at once and leave no
    // moment to change the row in between.
    VKOActionShadowList shadows;
    write([&](transaction& tx) {
        shadows = {std::make_shared<VKOActionShadow>(VKOActionUtility::in_transaction(tx, row))};
    });
    // The row gains a thread after its snapshot was taken.
    write([&](transaction& tx) {
        auto other = add_message(tx, VKOActionUtility::in_transaction(tx, account_), "u", at(),
                                 {folder_type::inbox});
        VKOActionUtility::in_transaction(tx, row)->add_action_threads(other->thread());
    });
    auto batch = std::make_shared<VKOActionMultipleRunOperation>();
    batch->action_multiple_shadow = shadows;
    run(batch);
    // The snapshot held one thread and the row now has two. A count of 2 shows that the operation
    // got the reloaded snapshot; the old one would have written 1.
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{"action_archive 2"});
    EXPECT_EQ(state_of(row).state, done);
}

}  // namespace
}  // namespace kova_test
