// Change cycles of list monitors checked against fresh fetches: every cycle,
// applied in its documented order to the previous list, must give the new
// list, also when several commits land before the main loop runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/entity/monitor.h"
#include "platform/entity/sqlite.h"
#include "tests/store/entity/library_model.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

// The rows a partial monitor shows, read without completing it. A complete
// one answers its own ids: a row a commit not yet applied has removed is
// still in its list, but no longer an object of its context.
std::vector<std::int64_t> shown(list_monitor& m) {
    if (m.complete()) return m.row_ids();
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < m.count(); ++i) out.push_back(m.object_at(i)->row_id());
    return out;
}

// Keeps its own copy of the list and changes it only as the cycles say:
// deleted and moved rows out at their old paths, then inserted and moved
// rows in at their new paths, lowest first. Checks each path names the row.
struct applier : list_monitor_observer {
    std::vector<std::int64_t> list;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> out;                          // old paths
    std::vector<std::pair<std::int64_t, std::int64_t>> in;  // new path, row
    int cycles = 0;
    std::vector<std::string> faults;

    void check_old(std::int64_t row, index_path p) {
        if (p.item < 0 || p.item >= static_cast<std::int64_t>(before.size()) ||
            before[static_cast<std::size_t>(p.item)] != row)
            faults.push_back("old path " + std::to_string(p.item) + " is not row " +
                             std::to_string(row));
    }
    void list_will_change(list_monitor&) override {
        before = list;
        out.clear();
        in.clear();
    }
    void object_deleted(list_monitor&, const std::shared_ptr<object>&, std::int64_t row,
                        index_path p) override {
        check_old(row, p);
        out.push_back(p.item);
    }
    void object_inserted(list_monitor&, const std::shared_ptr<object>&, std::int64_t row,
                         index_path p) override {
        in.emplace_back(p.item, row);
    }
    void object_moved(list_monitor&, const std::shared_ptr<object>&, std::int64_t row,
                      index_path from, index_path to) override {
        check_old(row, from);
        out.push_back(from.item);
        in.emplace_back(to.item, row);
    }
    void object_updated(list_monitor&, const std::shared_ptr<object>&, std::int64_t row,
                        index_path p) override {
        check_old(row, p);
    }
    void list_did_change(list_monitor&) override {
        std::sort(out.rbegin(), out.rend());
        for (auto at : out) list.erase(list.begin() + at);
        std::sort(in.begin(), in.end());
        for (auto& [at, row] : in) {
            if (at > static_cast<std::int64_t>(list.size())) {
                faults.push_back("new path " + std::to_string(at) + " beyond the list");
                at = static_cast<std::int64_t>(list.size());
            }
            list.insert(list.begin() + at, row);
        }
        ++cycles;
    }
    void list_did_refetch(list_monitor& m) override {
        list = shown(m);
        ++refetches;
    }
    // A partial list completed: the rows known stay, the rest follows them.
    void list_did_extend(list_monitor& m, std::int64_t old_count) override {
        const auto& ids = m.row_ids();
        if (old_count != static_cast<std::int64_t>(list.size()) ||
            !std::equal(list.begin(), list.end(), ids.begin()))
            faults.push_back("an extension changed the rows shown");
        list = ids;
        ++extends;
    }
    int refetches = 0, extends = 0;
};

std::vector<std::int64_t> first(const std::vector<std::int64_t>& v, std::size_t n) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// Holds the background reads of partial monitors until the test runs them.
struct held_reads {
    std::vector<std::function<std::function<void()>()>> reads;
    list_monitor::background_reader reader() {
        return [this](std::function<std::function<void()>()> read) {
            reads.push_back(std::move(read));
        };
    }
};

class MonitorCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = kova_test::test_root() / ("monitor_cycle_" + std::to_string(++n));
        s = std::make_shared<stack>(kova_test::library_model());
        s->add_store(kova_test::library_options(dir / "m.sqlite"));
        s->add_commit_listener([this](const change_set& c) { committed = c.sequence; });
        ctx = main_context::create(s);
        cycle_watch = ctx->add_observer([this](const change_set& c) { applied = c.sequence; });
    }
    // Queues writes without running the main loop in between.
    void queue(std::function<void(transaction&)> body) { s->perform_write(std::move(body)); }
    void settle() {
        s->perform_write_and_wait([](transaction&) {});
        ASSERT_TRUE(kova_test::run_until([&] { return applied == committed.load(); }));
    }
    std::shared_ptr<object> book(transaction& tx, std::int64_t id) {
        return tx.object_with_id(tx.data_model().entity("Book"), id);
    }
    std::vector<std::int64_t> fresh(const fetch_request& r) { return ctx->objects().fetch_ids(r); }
    // A partial list completed by one extension of the page its observer
    // knew, never by a refetch, into the fresh list.
    void expect_grown_in_place(list_monitor& m, const applier& a, const fetch_request& r) {
        EXPECT_TRUE(m.complete());
        EXPECT_EQ(m.row_ids(), fresh(r));
        EXPECT_EQ(a.list, fresh(r));
        EXPECT_EQ(a.extends, 1);
        EXPECT_EQ(a.refetches, 0);
        EXPECT_TRUE(a.faults.empty()) << a.faults.front();
    }
    static inline int n = 0;
    std::shared_ptr<stack> s;
    std::shared_ptr<main_context> ctx;
    std::atomic<std::int64_t> committed{0};
    std::int64_t applied = 0;
    subscription cycle_watch;
};

std::int64_t insert_book(transaction& tx, const std::string& title, std::int64_t pages = 100) {
    auto b = tx.insert("Book");
    b->set_raw("title", title);
    b->set_raw("pages", pages);
    return b->row_id();
}

TEST_F(MonitorCycleTest, PendingCommitsThatDeleteAChangedRowGiveTheFreshList) {
    std::vector<std::int64_t> ids;
    s->perform_write_and_wait([&](transaction& tx) {
        for (const char* t : {"a", "b", "c", "d"}) ids.push_back(insert_book(tx, t));
    });
    fetch_request r{"Book", key("pages") > 0, {{"title"}}};
    list_monitor m(ctx, r);
    applier a;
    a.list = m.row_ids();
    auto watching = m.add_observer(&a);
    queue([&](transaction& tx) { book(tx, ids[1])->set_raw("title", std::string("z")); });
    queue([&](transaction& tx) { tx.remove(book(tx, ids[1])); });
    settle();
    EXPECT_EQ(m.row_ids(), fresh(r));
    EXPECT_EQ(a.list, fresh(r));
    EXPECT_TRUE(a.faults.empty()) << a.faults.front();
}

TEST_F(MonitorCycleTest, PendingCommitsKeepATwoKeyOrder) {
    std::vector<std::int64_t> ids;
    auto day = [](int d) { return std::int64_t{d} * 86'400'000'000; };
    s->perform_write_and_wait([&](transaction& tx) {
        for (int i = 0; i < 8; ++i) {
            ids.push_back(insert_book(tx, std::string(1, static_cast<char>('a' + i)), i % 2));
            book(tx, ids.back())->set_raw("added", day(i / 3));
        }
    });
    fetch_request r{"Book", key("pages") == 1, {{"added", false}, {"title", true}}};
    list_monitor m(ctx, r);
    applier a;
    a.list = m.row_ids();
    auto watching = m.add_observer(&a);
    queue([&](transaction& tx) {
        book(tx, ids[0])->set_raw("pages", std::int64_t{1});
        book(tx, ids[3])->set_raw("added", day(9));
    });
    queue([&](transaction& tx) {
        book(tx, ids[5])->set_raw("added", day(0));
        book(tx, ids[7])->set_raw("title", std::string("0"));
    });
    queue([&](transaction& tx) { book(tx, ids[2])->set_raw("pages", std::int64_t{1}); });
    settle();
    EXPECT_EQ(m.row_ids(), fresh(r));
    EXPECT_EQ(a.list, fresh(r));
    EXPECT_TRUE(a.faults.empty()) << a.faults.front();
}

TEST_F(MonitorCycleTest, RowsThatSwapPlacesInOneCommitAreReportedAsMoved) {
    std::int64_t a_id = 0, b_id = 0;
    s->perform_write_and_wait([&](transaction& tx) {
        a_id = insert_book(tx, "a");
        b_id = insert_book(tx, "b");
    });
    fetch_request r{"Book", {}, {{"title"}}};
    list_monitor m(ctx, r);
    applier a;
    a.list = m.row_ids();
    auto watching = m.add_observer(&a);
    s->perform_write_and_wait([&](transaction& tx) {
        book(tx, a_id)->set_raw("title", std::string("c"));
        book(tx, b_id)->set_raw("title", std::string("b2"));
    });
    settle();
    EXPECT_EQ(a.list, (std::vector<std::int64_t>{b_id, a_id}));
    EXPECT_EQ(m.row_ids(), a.list);
}

TEST_F(MonitorCycleTest, AChangeOfAParentRowInTheSameTableUpdatesTheList) {
    std::int64_t parent = 0, child = 0;
    s->perform_write_and_wait([&](transaction& tx) {
        parent = insert_book(tx, "first", 100);
        child = insert_book(tx, "second", 100);
        book(tx, child)->set_to_one("sequel_of", book(tx, parent));
    });
    fetch_request r{"Book", key("sequel_of.pages") > 200, {{"title"}}};
    list_monitor m(ctx, r);
    applier a;
    auto watching = m.add_observer(&a);
    s->perform_write_and_wait(
        [&](transaction& tx) { book(tx, parent)->set_raw("pages", std::int64_t{300}); });
    settle();
    EXPECT_EQ(m.row_ids(), (std::vector<std::int64_t>{child}));
    EXPECT_EQ(a.list, m.row_ids());
}

TEST_F(MonitorCycleTest, AFirstPageAnswersAtOnceAndTheRestFollowsIt) {
    s->perform_write_and_wait([&](transaction& tx) {
        for (const char* t : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) insert_book(tx, t);
    });
    fetch_request r{"Book", key("pages") > 0, {{"title"}}};
    held_reads held;
    // A page as long as the list, or longer, is the whole list at once.
    for (std::int64_t page : {10, 20}) {
        list_monitor whole(ctx, r, page, held.reader());
        EXPECT_TRUE(whole.complete());
        EXPECT_EQ(shown(whole), fresh(r));
    }
    EXPECT_TRUE(held.reads.empty());

    list_monitor m(ctx, r, 3, held.reader());
    EXPECT_FALSE(m.complete());
    EXPECT_EQ(shown(m), first(fresh(r), 3));
    applier a;
    a.list = shown(m);
    auto watching = m.add_observer(&a);
    ASSERT_EQ(held.reads.size(), 1u);
    held.reads[0]()();
    expect_grown_in_place(m, a, r);
}

// Commits applied while the rest was read: the page follows them at once, and
// those the rest's snapshot missed are applied to it when it arrives.
TEST_F(MonitorCycleTest, CommitsWhileTheRestIsReadReachThePageAndTheRest) {
    std::vector<std::int64_t> ids;
    s->perform_write_and_wait([&](transaction& tx) {
        for (const char* t : {"b", "c", "d", "e", "f", "g", "h", "i"})
            ids.push_back(insert_book(tx, t));
    });
    fetch_request r{"Book", key("pages") > 0, {{"title"}}};
    held_reads held;
    list_monitor m(ctx, r, 3, held.reader());
    applier a;
    a.list = shown(m);
    auto watching = m.add_observer(&a);
    ASSERT_EQ(held.reads.size(), 1u);
    auto arrive = held.reads[0]();  // read before the commits below
    s->perform_write_and_wait([&](transaction& tx) {
        insert_book(tx, "a");                                  // into the page
        book(tx, ids[1])->set_raw("title", std::string("z"));  // out of it, to the end
        tx.remove(book(tx, ids[5]));                           // gone from the rest
        book(tx, ids[6])->set_raw("pages", std::int64_t{0});   // leaves the list
    });
    settle();
    EXPECT_FALSE(m.complete());
    EXPECT_EQ(a.list, first(fresh(r), 3));
    arrive();
    expect_grown_in_place(m, a, r);
}

// An answer for an older request, or one after the rows were read at once,
// tells nobody anything.
TEST_F(MonitorCycleTest, LateAnswersOfPartialListsAreIgnored) {
    s->perform_write_and_wait([&](transaction& tx) {
        for (int i = 0; i < 12; ++i) insert_book(tx, std::string(1, char('a' + i)), i + 1);
    });
    fetch_request r{"Book", key("pages") > 0, {{"title"}}};
    fetch_request r2{"Book", key("pages") > 2, {{"title", false}}};
    held_reads held;
    list_monitor m(ctx, r, 4, held.reader());
    applier a;
    a.list = shown(m);
    auto watching = m.add_observer(&a);
    m.set_request(r2);
    EXPECT_EQ(a.list, first(fresh(r2), 4));
    ASSERT_EQ(held.reads.size(), 2u);
    held.reads[0]()();  // for the first request
    EXPECT_FALSE(m.complete());
    EXPECT_EQ(a.extends, 0);
    // Asking for every row reads them at once.
    EXPECT_EQ(m.row_ids(), fresh(r2));
    EXPECT_EQ(a.extends, 1);
    held.reads[1]()();
    EXPECT_EQ(a.extends, 1);
    EXPECT_EQ(a.list, fresh(r2));
    EXPECT_TRUE(a.faults.empty()) << a.faults.front();
}

// Random commits, a few at a time before the main loop runs, against four
// monitors: one re-evaluated row by row, one reading through a to-one path,
// one with a limit (fetched again each cycle), and one answering from a
// first page and reading the rest on a worker, asked again now and then so
// that commits land while its rest is read.
TEST_F(MonitorCycleTest, RandomCommitsAgreeWithFreshFetches) {
    std::mt19937 random(20261214);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::vector<std::int64_t> books, shelves;
    s->perform_write_and_wait([&](transaction& tx) {
        for (const char* name : {"A", "B", "C"}) {
            auto shelf = tx.insert("Shelf");
            shelf->set_raw("name", std::string(name));
            shelves.push_back(shelf->row_id());
        }
    });
    std::vector<fetch_request> requests{
        {"Book", key("pages") > 40, {{"title"}, {"pages", false}}},
        {"Book", key("shelf.name") != "C", {{"shelf.rank"}, {"title", false}}},
        {"Book", key("pages") < 80, {{"added", false}}, 5}};
    requests.push_back({"Book", key("pages") > 20, {{"title"}, {"added"}}});
    std::vector<std::unique_ptr<list_monitor>> monitors;
    std::vector<std::unique_ptr<applier>> appliers;
    std::vector<subscription> handles;
    for (auto& r : requests) {
        const bool paged = monitors.size() == 3;
        monitors.push_back(std::make_unique<list_monitor>(ctx, r, paged ? 4 : 0));
        appliers.push_back(std::make_unique<applier>());
        appliers.back()->list = shown(*monitors.back());
        handles.push_back(monitors.back()->add_observer(appliers.back().get()));
    }
    auto text = [&](int n) { return std::string(1, static_cast<char>('a' + n)); };
    for (int step = 0; step < 120; ++step) {
        int commits = 1 + pick(3);
        for (int c = 0; c < commits; ++c) {
            std::vector<int> ops;
            for (int k = 0, count = 1 + pick(4); k < count; ++k) ops.push_back(pick(6));
            auto seed = random();
            s->perform_write_and_wait([&, ops, seed](transaction& tx) {
                std::mt19937 r(seed);
                auto any = [&](const std::vector<std::int64_t>& v) {
                    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(r)];
                };
                auto value = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(r); };
                for (int op : ops) {
                    if (op == 0 || books.size() < 4) {
                        auto id = insert_book(tx, text(value(6)), value(100));
                        book(tx, id)->set_raw("added", std::int64_t{value(5)});
                        book(tx, id)->set_to_one(
                            "shelf",
                            tx.object_with_id(tx.data_model().entity("Shelf"), any(shelves)));
                        books.push_back(id);
                        continue;
                    }
                    auto b = book(tx, any(books));
                    if (op == 1) {
                        tx.remove(b);
                        std::erase(books, b->row_id());
                    } else if (op == 2) {
                        b->set_raw("title", text(value(6)));
                    } else if (op == 3) {
                        b->set_raw("pages", std::int64_t{value(100)});
                    } else if (op == 4) {
                        b->set_raw("added", std::int64_t{value(5)});
                    } else {
                        auto shelf =
                            tx.object_with_id(tx.data_model().entity("Shelf"), any(shelves));
                        if (value(2))
                            b->set_to_one("shelf", shelf);
                        else
                            shelf->set_raw("rank", std::int64_t{value(3)});
                    }
                }
            });
        }
        settle();
        auto& paged = *monitors[3];
        if (!paged.complete()) {
            SCOPED_TRACE("step " + std::to_string(step) + ", partial");
            ASSERT_EQ(appliers[3]->list, first(fresh(requests[3]), 4));
            ASSERT_TRUE(kova_test::run_until([&] { return paged.complete(); }));
        }
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(step) + ", " + requests[i].text());
            auto now = fresh(requests[i]);
            ASSERT_EQ(monitors[i]->row_ids(), now);
            ASSERT_EQ(appliers[i]->list, now);
            ASSERT_TRUE(appliers[i]->faults.empty()) << appliers[i]->faults.front();
        }
        // Partial again for the next commits.
        if (step % 3 == 0) paged.refetch();
    }
}

// Observers end their own registrations, each other's and the monitor itself
// while a cycle is being told.
TEST_F(MonitorCycleTest, ObserversMayLeaveDuringACycle) {
    std::int64_t first = 0;
    s->perform_write_and_wait([&](transaction& tx) { first = insert_book(tx, "a"); });
    fetch_request r{"Book", {}, {{"title"}}};
    auto m = std::make_unique<list_monitor>(ctx, r);
    struct leaver : list_monitor_observer {
        std::function<void()> on_insert;
        int inserts = 0;
        void object_inserted(list_monitor&, const std::shared_ptr<object>&, std::int64_t,
                             index_path) override {
            ++inserts;
            if (on_insert) on_insert();
        }
    };
    leaver a, b, c;
    subscription ha = m->add_observer(&a), hb = m->add_observer(&b), hc = m->add_observer(&c);
    a.on_insert = [&] {
        ha.reset();  // itself
        hb.reset();  // the next one
    };
    s->perform_write_and_wait([&](transaction& tx) {
        insert_book(tx, "b");
        insert_book(tx, "c");
    });
    settle();
    EXPECT_EQ(a.inserts, 1);
    EXPECT_EQ(b.inserts, 0);
    EXPECT_EQ(c.inserts, 2);
    // The monitor itself goes during a cycle; so does a context observer.
    subscription other = ctx->add_observer([](const change_set&) {});
    auto drop = ctx->add_observer([&](const change_set&) { other.reset(); });
    c.on_insert = [&] { m.reset(); };
    s->perform_write_and_wait([&](transaction& tx) {
        insert_book(tx, "d");
        insert_book(tx, "e");
    });
    settle();
    EXPECT_EQ(c.inserts, 3);
    EXPECT_FALSE(m);
}

// A change set beyond SQLite's limit on bound values, seen by a monitor.
TEST_F(MonitorCycleTest, AHugeCommitReachesTheList) {
    fetch_request r{"Book", key("pages") >= 0, {{"title"}}};
    list_monitor m(ctx, r);
    applier a;
    auto watching = m.add_observer(&a);
    s->perform_write_and_wait([&](transaction& tx) {
        for (int i = 0; i < 33'000; ++i) insert_book(tx, std::to_string(i % 977));
    });
    settle();
    EXPECT_EQ(m.count(), 33'000);
    EXPECT_EQ(m.row_ids(), fresh(r));
    EXPECT_EQ(a.list, m.row_ids());
    EXPECT_LT(ctx->objects().db().cached_count(), 300u);
}

}  // namespace
