/*
 * Checks what becomes of action rows that an earlier run left unfinished. The first test runs the
 * reset operation directly on prepared rows and looks at its limit, the non-retryable case and the
 * date cutoff. The other two work as a pair: the parent test starts this same binary with only the
 * child test selected, waits on a pipe until the child is stuck, kills it and opens the store file
 * it left. A manager then resets and reruns the rows, and the journal shows what ran.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "actions/action_manager.h"
#include "actions/action_undo_operation.h"
#include "platform/entity/predicate.h"
#include "tests/actions/action_fixture.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kova_test {
namespace {

using platform::entity::key;

using namespace stored_run_state;

class ActionResetTest : public ActionStoreTest {
  protected:
    std::shared_ptr<platform::entity::stack> open_store(const std::filesystem::path& file) {
        auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file, std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        s->add_store(storage.store_options());
        return s;
    }

    // With the cutoff at the present moment, rows dated in the past all qualify, so only the limit
    // decides how many are touched. The error check is non-fatal because gtest's fatal assertions
    // need a function that returns void.
    std::shared_ptr<VKOResetPendingActionDataOperation> reset(int limit) {
        auto op = std::make_shared<VKOResetPendingActionDataOperation>();
        op->limit = limit;
        op->before = std::chrono::system_clock::now();
        run(op);
        EXPECT_FALSE(op->error());
        return op;
    }
};

TEST_F(ActionResetTest, LaunchResetTouchesTheOldestRowsOfEarlierRunsOnly) {
    std::vector<std::shared_ptr<VKOAction>> rows;
    write([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        for (int i = 0; i < 150; ++i) {
            auto row = tx.insert<VKOAction>();
            row->set_action_type("action_archive");
            row->set_action_account(account);
            row->set_action_is_retryable(i == 0 ? 0 : 1);
            // The three unfinished states alternate, so the reset must pick up each of them: row 0
            // is running, row 1 retryng, row 2 created.
            row->set_action_run_state(i % 3 == 0 ? running : i % 3 == 1 ? retryng : created);
            // A higher index means a later date, from at(-200) for row 0 to at(-51) for row 149.
            // The oldest 100 are therefore rows 0 to 99.
            row->set_updateDate(at(-200 + i));
            rows.push_back(row);
        }
    });
    auto op = reset(100);
    auto resumed = *op->typed_result();
    // The first row may not be retried: it fails for good and stays.
    EXPECT_EQ(resumed.size(), 99u);
    write([&](transaction& tx) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto row = VKOActionUtility::in_transaction(tx, rows[i]);
            if (i == 0) {
                EXPECT_EQ(row->action_run_state(), failed);
                EXPECT_EQ(row->action_no_run(), 1);
            } else if (i < 100) {
                // Resumed now, counted as one retry.
                EXPECT_EQ(row->action_run_state(), retryng) << i;
                EXPECT_EQ(row->action_retry(), 1) << i;
            } else {
                EXPECT_NE(row->action_run_state(), failed) << i;
                // The retry count is what proves the row was left alone. The state cannot: row 100
                // was already written as retryng, since 100 % 3 is 1.
                EXPECT_EQ(row->action_retry(), 0) << i;
            }
        }
    });

    // Rows of this run, changed after the launch, are never reset.
    std::shared_ptr<VKOAction> fresh;
    write([&](transaction& tx) {
        fresh = tx.insert<VKOAction>();
        fresh->set_action_type("action_archive");
        fresh->set_action_run_state(running);
    });
    auto before_fresh = std::make_shared<VKOResetPendingActionDataOperation>();
    // An hour-old cutoff plays the part of a launch that came before the row was written.
    before_fresh->before = std::chrono::system_clock::now() - std::chrono::hours(1);
    run(before_fresh);
    with_row(fresh, [](VKOAction& r) { EXPECT_EQ(r.action_run_state(), running); });
}

// Child side of the crash test: runs an archive of 25 threads whose second
// Gmail request never ends, and reports through the pipe when it is stuck.
TEST_F(ActionResetTest, DISABLED_CrashChild) {
    // Without both variables there is no parent to report to or to kill the process, so the test
    // skips instead of hanging.
    const char* file = std::getenv("KOVA_ACTIONS_CRASH_STORE");
    const char* fd = std::getenv("KOVA_ACTIONS_CRASH_FD");
    if (!file || !fd) GTEST_SKIP() << "runs inside the crash test only";
    auto crash_store = open_store(file);
    platform::entity::stack::set_default_stack(crash_store);

    std::vector<std::shared_ptr<VKOThread>> threads;
    std::shared_ptr<VKOFolder> inbox;
    crash_store->perform_write_and_wait([&](transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        inbox = folder(account, folder_type::inbox);
        for (int i = 0; i < 25; ++i)
            threads.push_back(
                add_message(tx, account, "t" + std::to_string(i), at(i), {folder_type::inbox})
                    ->thread());
    });
    auto info = std::make_shared<VKORunActionInfo>(inbox);
    info->action_type = vko_action_type::archive;
    info->threads = threads;
    auto op = create(info);
    ASSERT_FALSE(op->error());

    // Both variables are static because a local class cannot use automatic variables of the
    // enclosing function. The counter is atomic so that requests on different threads still get
    // distinct numbers.
    static std::atomic<int> requests{0};
    static int report_fd = std::atoi(fd);
    class StuckRequest : public VKOBaseOperation {
        void execute() override {
            // The first request answers, so its action can go on to complete. Later ones block,
            // and their rows stay unfinished in the store.
            if (++requests < 2) {
                finish(std::string("answer"), nullptr);
                return;
            }
            if (::write(report_fd, "R", 1) != 1) std::abort();
            // pause returns once a signal handler has run, so the loop is needed to keep the
            // request stuck.
            for (;;) ::pause();
        }
    };
    class StuckAction : public VKOActionGenericOperation {
      public:
        explicit StuckAction(fake_journal& j) : journal(j) {}
        void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override {
            auto complete = std::make_shared<FakeComplete>(fake_outcome::succeed, journal);
            complete->action_shadow = shadow;
            // The completion comes after the request in the chain, so a request that never
            // finishes keeps its row from being marked done.
            run_children({std::make_shared<StuckRequest>(), complete}, chain_mode::op_class,
                         typeid(FakeComplete));
        }
        fake_journal& journal;
    };
    registered_.push_back(vko_action_type::archive);
    VKOActionOperationTable::register_operation(
        vko_action_type::archive, [this] { return std::make_shared<StuckAction>(journal_); });
    auto batch = std::make_shared<VKOActionMultipleRunOperation>();
    batch->action_multiple_shadow = *op->typed_result();
    run(batch);
    ADD_FAILURE() << "the batch was to hang until the process is killed";
}

TEST_F(ActionResetTest, RowsLeftRunningByAKilledProcessResumeOnceAtTheNextStart) {
    auto file = fresh_folder("crash") / "KovaOSX.sqlite";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::string store_env = "KOVA_ACTIONS_CRASH_STORE=" + file.string();
    std::string fd_env = "KOVA_ACTIONS_CRASH_FD=" + std::to_string(pipe_fds[1]);
    std::vector<char*> env;
    // The array holds bare pointers, so both strings above must stay alive and unchanged until the
    // spawn. It also needs the closing null.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(store_env.data());
    env.push_back(fd_env.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=ActionResetTest.DISABLED_CrashChild";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    // The child inherits the open pipe descriptors under the same numbers, which is why passing
    // the number as text is enough.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    ::close(pipe_fds[1]);
    char signal_byte = 0;
    // The parent's write end is already closed, so a child that dies early yields end of file and
    // a read of 0, not an endless wait.
    ASSERT_EQ(::read(pipe_fds[0], &signal_byte, 1), 1) << "the child ended before it got stuck";
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal confirms that the child did not exit normally and had no chance to tidy up
    // its rows.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto crash_store = open_store(file);
    platform::entity::stack::set_default_stack(crash_store);
    std::shared_ptr<VKOAction> group;
    std::map<std::int64_t, std::size_t> sizes;
    crash_store->perform_write_and_wait([&](transaction& tx) {
        group = tx.fetch_one<VKOAction>(key("action_group") == 1);
        ASSERT_TRUE(group);
        // A multiset keeps duplicates, so two running leaves count as two, and the order of the
        // leaves does not matter.
        std::multiset<std::int16_t> states;
        for (auto& leaf : group->sub_actions()) states.insert(leaf->action_run_state());
        EXPECT_EQ(states, (std::multiset<std::int16_t>{running, running, done}));
        // The threads stayed out of the inbox across the crash.
        for (auto& thread : tx.fetch<VKOThread>())
            EXPECT_EQ(row(*thread, folder(thread->account(), folder_type::inbox))->action_removed(),
                      1);
    });

    // The next start: the manager resets what the killed run left and runs
    // it again.
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    // The fake operation has to be registered before the reset, which starts the reruns. Both
    // queues are then drained so that the journal and the rows are final when read.
    auto manager = VKOActionManager::make();
    manager->reset_pending_actions();
    manager->action_local_queue.wait_until_all_operations_finished();
    manager->action_remote_queue.wait_until_all_operations_finished();

    // The two unfinished rows ran once each; the finished one did not run again.
    auto lines = journal_.lines();
    // The two reruns may finish in either order. Sorting compares text, so "10" comes before "5".
    std::sort(lines.begin(), lines.end());
    // The 25 threads were split 10, 10 and 5; the missing 10 is the leaf finished before the kill.
    EXPECT_EQ(lines, (std::vector<std::string>{"action_archive 10", "action_archive 5"}));
    crash_store->perform_write_and_wait([&](transaction& tx) {
        auto mine = VKOActionUtility::in_transaction(tx, group);
        EXPECT_EQ(mine->action_run_state(), done);
        // The group counts one retry for the whole resume, though two of its leaves ran again.
        EXPECT_EQ(mine->action_retry(), 1);
        for (auto& leaf : mine->sub_actions()) EXPECT_EQ(leaf->action_run_state(), done);
    });
    // The default stack is shared by the whole process, so it is cleared to keep this store out of
    // later tests.
    platform::entity::stack::set_default_stack(nullptr);
}

}  // namespace
}  // namespace kova_test
