/*
 * Runs list and object monitors over an SQLite store and checks what their observers are told, in
 * what order and with which positions. The fixture commits four books on shelf A, then builds a
 * main context over the same stack. Tests register an observer, commit a write through the stack
 * and run the main loop until a counter or state shows that the change has come through. The rest
 * of the checks cover transactions that roll back and the identity of objects the context hands
 * out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/entity/monitor.h"
#include "tests/store/entity/library_model.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

// Records each change cycle as text lines.
struct recorder : list_monitor_observer {
    // Lines keep only the item part of an index path and leave out the row id, so comparisons rest
    // on title, position and order.
    std::vector<std::string> lines;
    int cycles = 0;
    // A null object reads as "?", but a book whose title holds no string makes std::get throw, so
    // books reported here need a title.
    std::string title(const std::shared_ptr<object>& o) {
        return o ? std::get<std::string>(o->raw("title")) : std::string("?");
    }
    void list_will_change(list_monitor&) override { lines.push_back("will"); }
    void object_deleted(list_monitor&, const std::shared_ptr<object>& o, std::int64_t,
                        index_path p) override {
        lines.push_back("delete " + title(o) + " " + std::to_string(p.item));
    }
    void object_inserted(list_monitor&, const std::shared_ptr<object>& o, std::int64_t,
                         index_path p) override {
        lines.push_back("insert " + title(o) + " " + std::to_string(p.item));
    }
    void object_moved(list_monitor&, const std::shared_ptr<object>& o, std::int64_t, index_path a,
                      index_path b) override {
        lines.push_back("move " + title(o) + " " + std::to_string(a.item) + ">" +
                        std::to_string(b.item));
    }
    void object_updated(list_monitor&, const std::shared_ptr<object>& o, std::int64_t,
                        index_path p) override {
        lines.push_back("update " + title(o) + " " + std::to_string(p.item));
    }
    void list_did_change(list_monitor&) override {
        lines.push_back("did");
        // Counted after the last line is stored, so a wait for cycles == 1 never sees half a
        // cycle.
        ++cycles;
    }
};

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counter is shared by all tests of the fixture, so each SetUp gets its own directory
        // and starts from an empty store.
        auto dir = kova_test::test_root() / ("monitor_" + std::to_string(++n));
        s = std::make_shared<stack>(kova_test::library_model());
        s->add_store(kova_test::library_options(dir / "m.sqlite"));
        s->perform_write_and_wait([&](transaction& tx) {
            auto a = tx.insert("Shelf");
            a->set_raw("name", std::string("A"));
            tx.insert("Shelf")->set_raw("name", std::string("B"));
            for (const char* t : {"b", "d", "f", "h"}) {
                auto b = tx.insert("Book");
                b->set_raw("title", std::string(t));
                b->set_to_one("shelf", a);
                ids[t] = b->row_id();
            }
        });
        // Created after the seeding write has finished, so observers added by a test do not count
        // the seed as a change.
        ctx = main_context::create(s);
    }
    void write(std::function<void(transaction&)> body) {
        s->perform_write_and_wait(std::move(body));
    }
    // The key is the title a book was seeded with, not its present one: after "h" is renamed to
    // "a", the row is still found under "h".
    std::shared_ptr<object> book(transaction& tx, const char* t) {
        return tx.object_with_id(tx.data_model().entity("Book"), ids[t]);
    }
    static inline int n = 0;
    std::shared_ptr<stack> s;
    std::shared_ptr<main_context> ctx;
    std::map<std::string, std::int64_t> ids;
};

std::vector<std::string> titles(list_monitor& m) {
    std::vector<std::string> out;
    for (auto& o : m.objects()) out.push_back(std::get<std::string>(o->raw("title")));
    return out;
}

TEST_F(MonitorTest, OneCycleReportsInsertDeleteMoveAndUpdate) {
    for (std::int64_t limit : {0, 10}) {  // the incremental and the refetching road
        SCOPED_TRACE(limit);
        // The seeded books never set pages, yet all four are expected to match, so this relies on
        // the model giving an unset page count a value above 0. A limit of 10 is more than the
        // rows used here, so both passes expect the same lines.
        fetch_request r{"Book", key("pages") > 0, {{"title"}}, limit};
        list_monitor m(ctx, r);
        recorder rec;
        // Declared after the recorder, so it is destroyed first, while the recorder it was
        // registered with still exists.
        auto watching = m.add_observer(&rec);
        ASSERT_EQ(titles(m), (std::vector<std::string>{"b", "d", "f", "h"}));
        auto shown = m.objects();  // rows on screen hold their objects
        write([&](transaction& tx) {
            auto c = tx.insert("Book");
            c->set_raw("title", std::string("c"));
            tx.remove(book(tx, "d"));
            book(tx, "h")->set_raw("title", std::string("a"));
            // Only a to-one pointer changes on "f".
            book(tx, "f")->set_to_one("shelf",
                                      tx.fetch_one(fetch_request{"Shelf", key("name") == "B"}));
        });
        ASSERT_TRUE(kova_test::run_until([&] { return rec.cycles == 1; }));
        // Deletes and the start of a move use positions in the old list b, d, f, h; inserts and
        // the end of a move use the new list a, b, c, f. So d leaves 1, c arrives at 2, and the
        // renamed h goes from 3 to 0. Book b slides from 0 to 1 only because of its neighbours and
        // gets no line. Book f stays at 2 and is reported for its changed shelf pointer.
        EXPECT_EQ(rec.lines, (std::vector<std::string>{"will", "delete d 1", "insert c 2",
                                                       "move a 3>0", "update f 2", "did"}));
        EXPECT_EQ(titles(m), (std::vector<std::string>{"a", "b", "c", "f"}));
        // Put the rows back for the second road.
        write([&](transaction& tx) {
            tx.remove(tx.fetch_one(fetch_request{"Book", key("title") == "c"}));
            book(tx, "h")->set_raw("title", std::string("h"));
            book(tx, "f")->set_to_one("shelf",
                                      tx.fetch_one(fetch_request{"Shelf", key("name") == "A"}));
            auto d = tx.insert("Book");
            d->set_raw("title", std::string("d"));
            // The book inserted again is a new row, so its id replaces the old one; otherwise the
            // second pass would look up the removed row.
            ids["d"] = d->row_id();
        });
        // The count is 4 before this write as well, so the title at index 1 tells the states
        // apart: "b" before, "d" after. Testing the count first also keeps the index in range.
        ASSERT_TRUE(kova_test::run_until([&] { return m.count() == 4 && titles(m)[1] == "d"; }));
    }
}

TEST_F(MonitorTest, IncrementalOrderMatchesAFreshFetchOnTies) {
    // Every book has the same page count: the row id breaks the tie.
    for (bool ascending : {true, false}) {
        fetch_request r{"Book", {}, {{"pages", ascending}}};
        list_monitor m(ctx, r);
        recorder rec;
        auto watching = m.add_observer(&rec);
        write([](transaction& tx) { tx.insert("Book")->set_raw("title", std::string("tie")); });
        ASSERT_TRUE(kova_test::run_until([&] { return rec.cycles == 1; }));
        // The monitor's own placement of the new row must agree with a fetch of the same request,
        // in both directions. The first pass compares five rows, the second six, since the book
        // from the first pass stays.
        EXPECT_EQ(m.row_ids(), ctx->objects().fetch_ids(r));
    }
}

TEST_F(MonitorTest, ChangeThroughAToOnePathMovesRowsOut) {
    // The filter reads a shelf's name, so renaming the shelf must empty the list although no book
    // is written.
    list_monitor m(ctx, fetch_request{"Book", key("shelf.name") == "A", {{"title"}}});
    recorder rec;
    auto watching = m.add_observer(&rec);
    EXPECT_EQ(m.count(), 4);
    write([](transaction& tx) {
        tx.fetch_one(fetch_request{"Shelf", key("name") == "A"})->set_raw("name", std::string("Z"));
    });
    ASSERT_TRUE(kova_test::run_until([&] { return rec.cycles == 1; }));
    EXPECT_EQ(m.count(), 0);
    // rfind with position 0 tests for a prefix. Only the number of deletes is checked, not the
    // order in which they come.
    EXPECT_EQ(std::count_if(rec.lines.begin(), rec.lines.end(),
                            [](auto& l) { return l.rfind("delete", 0) == 0; }),
              4);
}

TEST_F(MonitorTest, NothingArrivesFromARolledBackTransaction) {
    list_monitor m(ctx, fetch_request{"Book", {}, {{"title"}}});
    recorder rec;
    auto watching = m.add_observer(&rec);
    EXPECT_THROW(write([](transaction& tx) {
                     tx.insert("Book")->set_raw("title", std::string("ghost"));
                     throw std::runtime_error("abandoned");
                 }),
                 std::runtime_error);
    // A later commit of another entity marks when the main queue has caught up.
    int tags = 0;
    auto counting = ctx->add_observer([&](const change_set&) { ++tags; });
    write([](transaction& tx) { tx.insert("Tag"); });
    ASSERT_TRUE(kova_test::run_until([&] { return tags == 1; }));
    // This covers the Tag commit too: a change to another entity must not open a cycle on a list
    // of books.
    EXPECT_EQ(rec.cycles, 0);
    EXPECT_EQ(m.count(), 4);
}

TEST_F(MonitorTest, ObjectMonitorReportsChangeAndDeletion) {
    struct watch : object_monitor_observer {
        std::vector<std::string> seen;
        bool gone = false;
        void object_updated(const std::shared_ptr<object>& o,
                            const std::vector<std::string>& keys) override {
            seen = keys;
            EXPECT_EQ(std::get<std::string>(o->raw("title")),
                      "renamed");  // refreshed before the report
        }
        void object_deleted(std::int64_t) override { gone = true; }
    } w;
    auto target = ctx->objects().object_with_id(ctx->data_model().entity("Book"), ids["b"]);
    // The observer is passed as a plain pointer; w is declared earlier and so outlives the
    // monitor.
    object_monitor om(ctx, target, &w);
    write([&](transaction& tx) { book(tx, "b")->set_raw("title", std::string("renamed")); });
    ASSERT_TRUE(kova_test::run_until([&] { return !w.seen.empty(); }));
    EXPECT_EQ(w.seen, std::vector<std::string>{"title"});
    write([&](transaction& tx) { tx.remove(book(tx, "b")); });
    ASSERT_TRUE(kova_test::run_until([&] { return w.gone; }));
    // The object fetched before the writes is itself marked as deleted, so a holder can tell
    // without asking the context again.
    EXPECT_TRUE(target->is_deleted());
}

TEST_F(MonitorTest, AHeldObjectKeepsItsIdentityAndFreshnessWhileManyOthersComeAndGo) {
    // Reading far more rows than anyone keeps makes the main context clear
    // out the objects nobody holds; the held one must survive every round.
    write([](transaction& tx) {
        for (int i = 0; i < 20'000; ++i)
            tx.insert("Book")->set_raw("title", "many " + std::to_string(i));
    });
    auto& books = ctx->data_model().entity("Book");
    auto held = ctx->objects().object_with_id(books, ids["d"]);
    for (int round = 0; round < 3; ++round) {
        auto all = ctx->fetch(fetch_request{"Book"});
        ASSERT_EQ(all.size(), 20'004u);
        // Comparing shared pointers tests identity: the fetch has to return the very object
        // already held, not another one with equal values. The 20,004 rows are the 20,000 added
        // here plus the four seeded.
        EXPECT_NE(std::find(all.begin(), all.end(), held), all.end());
    }
    // Each result is dropped at once, and the range has more ids than there are rows, so lookups
    // that find nothing are exercised as well.
    for (std::int64_t id = 1; id < 30'000; ++id) ctx->objects().object_with_id(books, id);
    EXPECT_EQ(ctx->objects().object_with_id(books, ids["d"]), held);

    int cycles = 0;
    auto counting = ctx->add_observer([&](const change_set&) { ++cycles; });
    write([&](transaction& tx) { book(tx, "d")->set_raw("title", std::string("kept fresh")); });
    ASSERT_TRUE(kova_test::run_until([&] { return cycles == 1; }));
    // Read through the old pointer with no new fetch, so the change must have been merged into the
    // held object.
    EXPECT_EQ(std::get<std::string>(held->raw("title")), "kept fresh");
    // An object let go and read again is a fresh one with the stored values.
    std::weak_ptr<object> dropped = ctx->objects().object_with_id(books, ids["f"]);
    // The temporary pointer died with the previous statement and the lists from the rounds are
    // gone, so this holds only if the context keeps no owning reference of its own.
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(std::get<std::string>(ctx->objects().object_with_id(books, ids["f"])->raw("title")),
              "f");
}

}  // namespace
