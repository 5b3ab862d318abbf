/*
 * Runs database work as operations on a queue and checks what each one leaves behind: a typed
 * result, an error, a cancelled state, or no rows at all. Each test gets its own SQLite store,
 * installed as the shared default stack, because the operations are handed no stack and must find
 * it themselves. Results are read after the queue has finished, and rows are counted in a later
 * transaction, so a count shows what was committed and not what a body had pending.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Core/operations/data_operation.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

// The result is copied out as a string, so it stays usable after the transaction and its folder
// object are gone. The path must be set before the operation is queued.
class InsertFolderOperation : public VKODataOperation<std::string> {
  public:
    std::string path;
    std::string data(transaction& tx) override {
        auto folder = tx.insert<VKOFolder>();
        folder->set_path(path);
        return *folder->zguid();
    }
};

class CountFoldersOperation : public VKODataOperation<std::int64_t> {
  public:
    std::int64_t data(transaction& tx) override { return tx.count<VKOFolder>(); }
};

class DataOperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = std::make_shared<stack>(kova_model_ptr());
        // The counter gives each test its own directory, dataop_1, then dataop_2, so no rows carry
        // over within one process.
        STRCustomSQLiteStore storage(
            kova_test::test_root() / ("dataop_" + std::to_string(++n)) / "K.sqlite", std::nullopt,
            {}, 1);
        s->add_store(storage.store_options());
        stack::set_default_stack(s);
    }
    void TearDown() override { stack::set_default_stack(nullptr); }
    // Static because googletest builds a new fixture object for each test; a plain member would
    // start at 0 again and reuse the same directory.
    static inline int n = 0;
    platform::operation_queue queue;
};

TEST_F(DataOperationTest, ResultAndChangesReachTheNextOperation) {
    auto insert = std::make_shared<InsertFolderOperation>();
    insert->path = "INBOX";
    auto count = std::make_shared<CountFoldersOperation>();
    // Without the dependency the queue would be free to count first and read 0.
    count->add_dependency(insert);
    queue.add_operations({insert, count}, true);
    ASSERT_TRUE(insert->typed_result());
    EXPECT_EQ(insert->typed_result()->size(), 36u);
    EXPECT_FALSE(insert->error());
    EXPECT_EQ(count->typed_result(), 1);
}

TEST_F(DataOperationTest, ThrowingBodyEndsWithItsErrorAndRollsBack) {
    auto failing = std::make_shared<VKODataOperation<int>>();
    // The row goes in before the throw, so the zero count at the end proves a rollback. The return
    // type must be written out: with no return statement the lambda would deduce void.
    failing->data_block = [](transaction& tx) -> int {
        tx.insert<VKOFolder>();
        throw VKOError(data_error::missing_folder);
    };
    auto next = std::make_shared<CountFoldersOperation>();
    next->add_dependency(failing);
    queue.add_operations({failing, next}, true);
    ASSERT_TRUE(failing->error());
    EXPECT_TRUE(*failing->error() == data_error::missing_folder);
    EXPECT_FALSE(failing->typed_result());
    EXPECT_TRUE(next->is_cancelled());  // default chain flags stop the chain
    // This one has no dependency on the failed operation, so the cancellation does not reach it
    // and it can count.
    auto check = std::make_shared<CountFoldersOperation>();
    queue.add_operations({check}, true);
    EXPECT_EQ(check->typed_result(), 0);
}

TEST_F(DataOperationTest, NoBodyIsNotImplementedAndNoStoreIsMissingTransaction) {
    auto empty = std::make_shared<VKODataOperation<int>>();
    queue.add_operations({empty}, true);
    ASSERT_TRUE(empty->error());
    EXPECT_TRUE(*empty->error() == operation_error::not_implemented);
    // The default must be gone before the next operation is created and queued, or it would find
    // the fixture's store and succeed.
    stack::set_default_stack(nullptr);
    auto orphan = std::make_shared<CountFoldersOperation>();
    queue.add_operations({orphan}, true);
    ASSERT_TRUE(orphan->error());
    EXPECT_TRUE(*orphan->error() == data_error::missing_transaction);
}

// A cancel while the body waits on the writer queue, or while it runs,
// leaves nothing written.
TEST_F(DataOperationTest, ACancelledOperationWritesNothing) {
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "cancelled while running" : "cancelled while queued");
        // These are made anew in each round because a promise can be set, and its future taken,
        // only once. The body refers to one of them by reference, which holds because the queue is
        // drained before the round ends.
        std::promise<void> writer_free, running, body_free;
        // The writer queue is busy until the cancel has happened.
        stack::default_stack()->dispatch(
            [queued = writer_free.get_future().share()] { queued.wait(); });
        auto insert = std::make_shared<VKODataOperation<std::monostate>>();
        auto release = body_free.get_future().share();
        insert->data_block = [&running, release, during](transaction& tx) {
            tx.insert<VKOFolder>()->set_path("cancelled");
            if (during) {
                running.set_value();
                release.wait();
            }
            return std::monostate{};
        };
        // Not waiting here lets the test cancel in flight. The loop below holds the cancel back
        // until the operation is executing, so it is not merely dropped before its start.
        queue.add_operations({insert}, false);
        while (!insert->is_executing()) std::this_thread::yield();
        // In the running case the insert has already happened when the cancel arrives, and the
        // body still returns normally, so only the cancel can keep the row out. In the other case
        // the cancel comes before the writer is freed.
        if (during) {
            writer_free.set_value();
            running.get_future().wait();
            insert->cancel();
            body_free.set_value();
        } else {
            insert->cancel();
            writer_free.set_value();
        }
        queue.wait_until_all_operations_finished();
        // Starting at -1 keeps a count that never ran from passing as zero.
        std::int64_t folders = -1;
        stack::default_stack()->perform_write_and_wait(
            [&](transaction& tx) { folders = tx.count<VKOFolder>(); });
        EXPECT_EQ(folders, 0);
        EXPECT_TRUE(insert->is_cancelled());
    }
}

}  // namespace
