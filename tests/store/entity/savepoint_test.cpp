/*
 * Checks that a savepoint left without a release undoes its own part of a write transaction, while
 * the work before and after it still commits. One write nests savepoints and inspects the live
 * objects, a second reads the stored rows back, and the closing checks compare the after-commit
 * actions and the change set given to the listener.
 */
#include <gtest/gtest.h>

#include "tests/store/entity/library_model.h"
#include "tests/support/test_env.h"

using namespace platform::entity;
using kova_test::library_model;
using kova_test::library_options;

namespace {

class SavepointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = kova_test::test_root() / ("savepoint_" + std::to_string(++counter));
        std::filesystem::create_directories(dir);
        s = std::make_shared<stack>(library_model());
        s->add_store(library_options(dir / "lib.sqlite"));
    }
    static inline int counter = 0;
    std::shared_ptr<stack> s;
};

// Inserts, changes, relationship edits and deletes inside the savepoint go;
// what came before it stays, in SQLite, in the objects and in the notices.
TEST_F(SavepointTest, RollingBackUndoesOnlyWhatFollowedIt) {
    change_set committed;
    // Each call replaces the set, so the checks at the end also rely on the second write, which
    // only reads, not reporting an empty one.
    s->add_commit_listener([&](const change_set& c) { committed = c; });
    std::vector<std::string> effects;
    std::shared_ptr<object> shelf, kept, doomed, added;
    s->perform_write_and_wait([&](transaction& tx) {
        shelf = tx.insert("Shelf");
        shelf->set_raw("name", std::string("before"));
        kept = tx.insert("Book");
        kept->set_to_one("shelf", shelf);
        doomed = tx.insert("Book");
        tx.after_commit([&] { effects.push_back("before"); });
        {
            // Leaving the block without calling release is what rolls the work back.
            savepoint point(tx);
            tx.after_commit([&] { effects.push_back("inside"); });
            shelf->set_raw("name", std::string("inside"));
            added = tx.insert("Book");
            added->set_to_one("shelf", shelf);
            kept->set_to_one("shelf", nullptr);
            tx.remove(doomed);
            {
                savepoint inner(tx);
                tx.insert("Tag");
                // Releasing the inner savepoint hands its work to the outer one: the tag counts as
                // 1 just after, and as 0 once the outer one rolls back.
                inner.release();
            }
            EXPECT_EQ(tx.count(fetch_request{"Tag"}), 1);
        }  // rolled back
        EXPECT_EQ(shelf->raw("name"), value(std::string("before")));
        // Objects held across the rollback follow it: the one inserted inside ends up deleted, and
        // the one removed inside is live again.
        EXPECT_TRUE(added->is_deleted());
        EXPECT_FALSE(doomed->is_deleted());
        EXPECT_EQ(kept->to_one("shelf"), shelf);
        // The inverse side is restored as well: kept is back on the shelf and added is gone from
        // it.
        EXPECT_EQ(shelf->to_many("books"), std::vector{kept});
        EXPECT_EQ(tx.count(fetch_request{"Book"}), 2);
        EXPECT_EQ(tx.count(fetch_request{"Tag"}), 0);
        // The transaction goes on after the rollback.
        savepoint point(tx);
        shelf->set_raw("rank", value(std::int64_t{3}));
        // Without the release, the end of the lambda would undo the rank, and the second write
        // would not find 3.
        point.release();
    });
    s->perform_write_and_wait([&](transaction& tx) {
        EXPECT_EQ(tx.count(fetch_request{"Book"}), 2);
        auto stored = tx.fetch_one(fetch_request{"Shelf"});
        EXPECT_EQ(stored->raw("name"), value(std::string("before")));
        EXPECT_EQ(stored->raw("rank"), value(std::int64_t{3}));
    });
    EXPECT_EQ(effects, std::vector<std::string>{"before"});
    // The later rank change adds no notice of its own, since the shelf is new in this same
    // transaction.
    ASSERT_EQ(committed.size(), 3u);  // the shelf and two books, all inserted
    for (auto& n : committed) EXPECT_EQ(n.k, change_notice::kind::inserted) << n.entity_name();
}

}  // namespace
