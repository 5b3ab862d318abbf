#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include "platform/entity/main_context.h"
#include "platform/entity/sqlite.h"
#include "tests/store/entity/library_model.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

// Bytes of page cache a connection holds now.
int cache_used(connection& c) {
    int current = 0, highest = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

class MemoryReleaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test a store of its own: the tests share their process.
        const auto folder = kova_test::test_root() / "release";
        std::filesystem::remove_all(folder);
        s = std::make_shared<stack>(kova_test::library_model());
        s->add_store(kova_test::library_options(folder / "m.sqlite"));
        // A table of a few hundred pages, read whole by both connections.
        s->perform_write_and_wait([](transaction& tx) {
            for (int i = 0; i < 600; ++i)
                tx.insert("Book")->set_raw("title", std::string(2000, char('a' + i % 26)));
        });
        stack::set_default_stack(s);
    }
    void TearDown() override {
        main_context::release_shared();
        stack::set_default_stack(nullptr);
    }
    // What the writer holds, read on its own queue.
    int writer_cache_used() {
        std::promise<int> used;
        s->dispatch([&] { used.set_value(cache_used(s->writer_connection())); });
        return used.get_future().get();
    }
    std::size_t books_read_by_both() {
        std::size_t written = 0;
        s->perform_write_and_wait(
            [&](transaction& tx) { written = tx.fetch(fetch_request{"Book"}).size(); });
        const auto shown = main_context::shared()->fetch(fetch_request{"Book"}).size();
        EXPECT_EQ(written, shown);
        return shown;
    }
    std::shared_ptr<stack> s;
};

TEST_F(MemoryReleaseTest, TheWriterAndTheMainContextGiveBackTheirPageCaches) {
    ASSERT_EQ(books_read_by_both(), 600u);
    auto& main_connection = main_context::shared()->objects().db();
    const int writer_before = writer_cache_used();
    const int main_before = cache_used(main_connection);
    ASSERT_GT(writer_before, 1 << 20);
    ASSERT_GT(main_before, 1 << 20);

    std::atomic<bool> done = false;
    release_store_memory([&] { done = true; });
    ASSERT_TRUE(kova_test::run_until([&] { return done.load(); }));
    EXPECT_LT(writer_cache_used(), writer_before / 10);
    EXPECT_LT(cache_used(main_connection), main_before / 10);

    // What is read afterwards comes from the file again.
    EXPECT_EQ(books_read_by_both(), 600u);
}

TEST_F(MemoryReleaseTest, WithoutAStoreTheReleaseStillEnds) {
    // A stack whose store is not open yet (the program before its store is
    // chosen), then none at all.
    stack::set_default_stack(std::make_shared<stack>(kova_test::library_model()));
    for (const char* when : {"no store", "no stack"}) {
        SCOPED_TRACE(when);
        std::atomic<bool> done = false;
        release_store_memory([&] { done = true; });
        EXPECT_TRUE(kova_test::run_until([&] { return done.load(); }));
        stack::set_default_stack(nullptr);
    }
}

}  // namespace
