#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

#include <sqlite3.h>

#include "platform/entity/main_context.h"
#include "platform/entity/relation_batch.h"
#include "platform/entity/sqlite.h"
#include "tests/store/entity/library_model.h"
#include "tests/support/test_env.h"

using namespace platform::entity;
using kova_test::library_model;
using kova_test::library_options;

namespace {

class EntityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = kova_test::test_root() / ("entity_" + std::to_string(++counter));
        std::filesystem::create_directories(dir);
        s = std::make_shared<stack>(library_model());
        s->add_store(library_options(dir / "lib.sqlite"));
    }
    std::int64_t count(const char* entity, predicate p = {}) {
        std::int64_t n = 0;
        s->perform_write_and_wait([&](transaction& tx) { n = tx.count(fetch_request{entity, p}); });
        return n;
    }
    static inline int counter = 0;
    std::filesystem::path dir;
    std::shared_ptr<stack> s;
};

TEST_F(EntityTest, InverseAndCountsAreSeenInsideTheTransaction) {
    s->perform_write_and_wait([](transaction& tx) {
        auto shelf = tx.insert("Shelf");
        auto book = tx.insert("Book");
        auto tag = tx.insert("Tag");
        book->set_to_one("shelf", shelf);
        ASSERT_EQ(shelf->to_many("books").size(), 1u);
        EXPECT_EQ(shelf->to_many("books")[0], book);  // identity map: the same object
        tag->add_to_many("books", book);
        ASSERT_EQ(book->to_many("tags").size(), 1u);
        EXPECT_EQ(book->to_many("tags")[0], tag);
        EXPECT_EQ(tx.count(fetch_request{"Book", key("shelf") == shelf}), 1);
        EXPECT_EQ(tx.count(fetch_request{"Shelf", key("books").count() == 1}), 1);
        EXPECT_EQ(tx.count(fetch_request{"Book", key("tags").has(tag)}), 1);
        book->set_to_one("shelf", nullptr);
        EXPECT_TRUE(shelf->to_many("books").empty());
    });
    EXPECT_EQ(count("Book"), 1);
    EXPECT_EQ(count("Tag", key("books").count() == 1), 1);
}

TEST_F(EntityTest, AfterCommitEffectsRunOnlyOnceCommittedAndInOrder) {
    std::vector<std::string> ran;
    EXPECT_THROW(s->perform_write_and_wait([&](transaction& tx) {
        tx.insert("Shelf");
        tx.after_commit([&] { ran.push_back("rolled back"); });
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    s->perform_write_and_wait([&](transaction& tx) {
        tx.insert("Shelf");
        tx.after_commit([&] { ran.push_back("first"); });
        tx.after_commit([] { throw std::runtime_error("an effect failed"); });
        tx.after_commit([&] { ran.push_back("second"); });
        EXPECT_TRUE(ran.empty());
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EntityTest, AThrowingBodyRollsEverythingBackAndSendsNoNotice) {
    int notices = 0;
    s->add_commit_listener([&](const change_set&) { ++notices; });
    EXPECT_THROW(s->perform_write_and_wait([](transaction& tx) {
        tx.insert("Shelf")->set_raw("name", std::string("kept?"));
        tx.insert("Tag");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(count("Shelf"), 0);
    EXPECT_EQ(count("Tag"), 0);
    EXPECT_EQ(notices, 0);
    // The writer queue goes on with the next transaction.
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Shelf"); });
    EXPECT_EQ(count("Shelf"), 1);
    EXPECT_EQ(notices, 1);
}

TEST_F(EntityTest, ParentFetchReturnsSubEntityRowsAndTheirClass) {
    s->perform_write_and_wait([](transaction& tx) {
        tx.insert("Book")->set_raw("title", std::string("paper"));
        auto e = tx.insert("Ebook");
        e->set_raw("title", std::string("digital"));
        e->set_raw("url", std::string("https://example.org/b"));
    });
    s->perform_write_and_wait([](transaction& tx) {
        auto all = tx.fetch(fetch_request{"Book", {}, {{"title"}}});
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]->entity().name(), "Ebook");
        EXPECT_EQ(all[1]->entity().name(), "Book");
        EXPECT_EQ(tx.fetch(fetch_request{"Ebook"}).size(), 1u);
        fetch_request only_books{"Book"};
        only_books.exclude_sub_entities = true;
        EXPECT_EQ(tx.fetch(only_books).size(), 1u);
    });
}

TEST_F(EntityTest, DefaultsOfNewObjects) {
    s->perform_write_and_wait([](transaction& tx) {
        auto b = tx.insert("Book");
        EXPECT_EQ(std::get<std::int64_t>(b->raw("pages")), 100);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(b->raw("title")));
        auto shelf = tx.insert("Shelf");
        EXPECT_EQ(std::get<std::int64_t>(shelf->raw("rank")), 0);
    });
}

TEST_F(EntityTest, DeleteRulesCascadeAndNullify) {
    s->perform_write_and_wait([](transaction& tx) {
        auto shelf = tx.insert("Shelf");
        auto tag = tx.insert("Tag");
        for (int i = 0; i < 3; ++i) {
            auto b = tx.insert("Book");
            b->set_to_one("shelf", shelf);
            tag->add_to_many("books", b);
            auto card = tx.insert("Card");
            card->set_to_one("book", b);
        }
    });
    s->perform_write_and_wait([](transaction& tx) {
        auto shelf = tx.fetch_one(fetch_request{"Shelf"});
        tx.remove(shelf);
        // Inside the transaction the cascade is visible at once.
        EXPECT_EQ(tx.count(fetch_request{"Book"}), 0);
        EXPECT_TRUE(tx.fetch_one(fetch_request{"Tag"})->to_many("books").empty());
    });
    EXPECT_EQ(count("Book"), 0);
    EXPECT_EQ(count("Tag"), 1);
    EXPECT_EQ(count("Card"), 3);
    EXPECT_EQ(count("Card", key("book") == nullptr), 3);  // nullified, not dangling
    auto c = s->open_read_connection();
    auto rows = c->prepare("SELECT COUNT(*) FROM Z_Book_tags");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->column_int(0), 0);
}

TEST_F(EntityTest, OneToOneKeepsASinglePartner) {
    s->perform_write_and_wait([](transaction& tx) {
        auto a = tx.insert("Book");
        auto b = tx.insert("Book");
        auto card = tx.insert("Card");
        card->set_to_one("book", a);
        EXPECT_EQ(a->to_one("card"), card);
        b->set_to_one("card", card);  // from the side without the column
        EXPECT_EQ(card->to_one("book"), b);
        EXPECT_EQ(a->to_one("card"), nullptr);
    });
}

TEST_F(EntityTest, UnsignedIdsKeepOrderAndEquality) {
    const std::uint64_t ids[] = {0,
                                 1,
                                 0x18c2f0a1b2c3d4e5ULL,
                                 0x7fffffffffffffffULL,
                                 0x8000000000000000ULL,
                                 0xffffffffffffffffULL};
    s->perform_write_and_wait([&](transaction& tx) {
        for (auto id : {ids[5], ids[2], ids[0], ids[4], ids[3], ids[1]}) {
            tx.insert("Book")->set_raw("gid", encode_u64(id));
        }
    });
    s->perform_write_and_wait([&](transaction& tx) {
        auto sorted = tx.fetch(fetch_request{"Book", {}, {{"gid"}}});
        ASSERT_EQ(sorted.size(), 6u);
        std::vector<std::uint64_t> got;
        for (auto& b : sorted) got.push_back(decode_u64(std::get<std::int64_t>(b->raw("gid"))));
        EXPECT_EQ(got, std::vector<std::uint64_t>(std::begin(ids), std::end(ids)));
        EXPECT_EQ(tx.count(fetch_request{"Book", key("gid") == u64{0xffffffffffffffffULL}}), 1);
        EXPECT_EQ(tx.count(fetch_request{"Book", key("gid") > u64{0x7fffffffffffffffULL}}), 2);
    });
}

TEST_F(EntityTest, ChangeNoticesAreMergedPerRowAfterCommit) {
    std::int64_t shelf_id = 0, book_id = 0;
    s->perform_write_and_wait([&](transaction& tx) {
        shelf_id = tx.insert("Shelf")->row_id();
        book_id = tx.insert("Book")->row_id();
    });
    change_set seen;
    s->add_commit_listener([&](const change_set& c) { seen = c; });
    s->perform_write_and_wait([&](transaction& tx) {
        auto shelf = tx.object_with_id(tx.data_model().entity("Shelf"), shelf_id);
        auto book = tx.object_with_id(tx.data_model().entity("Book"), book_id);
        book->set_raw("title", std::string("one"));
        book->set_raw("title", std::string("two"));
        book->set_to_one("shelf", shelf);
        auto gone = tx.insert("Tag");
        tx.remove(gone);  // inserted and deleted: no notice at all
        tx.insert("Card");
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].entity_name(), "Book");
    EXPECT_EQ(seen[0].k, change_notice::kind::updated);
    EXPECT_EQ(seen[0].keys, (std::vector<std::string>{"title", "shelf"}));
    EXPECT_EQ(seen[1].entity_name(), "Shelf");
    EXPECT_EQ(seen[1].keys, std::vector<std::string>{"books"});
    EXPECT_EQ(seen[2].k, change_notice::kind::inserted);
}

// Past a few thousand pending objects a transaction saves early and lets go of
// objects nobody holds; it stays one transaction all the same.
TEST_F(EntityTest, LargeTransactionsStayAtomic) {
    const int n = 9000;
    EXPECT_THROW(s->perform_write_and_wait([&](transaction& tx) {
        for (int i = 0; i < n; ++i) tx.insert("Tag");
        throw std::runtime_error("late failure");
    }),
                 std::runtime_error);
    EXPECT_EQ(count("Tag"), 0);
    change_set seen;
    s->add_commit_listener([&](const change_set& c) { seen = c; });
    s->perform_write_and_wait([&](transaction& tx) {
        auto shelf = tx.insert("Shelf");
        for (int i = 0; i < n; ++i) {
            auto b = tx.insert("Book");
            b->set_to_one("shelf", shelf);
            b->set_raw("title", std::string("t") + std::to_string(i));
        }
        EXPECT_EQ(shelf->to_many("books").size(), static_cast<std::size_t>(n));
        auto first = tx.fetch_one(fetch_request{"Book", key("title") == "t0"});
        first->set_raw("pages", std::int64_t{7});  // read back after its early save, changed again
        tx.remove(tx.fetch_one(fetch_request{"Book", key("title") == "t1"}));
    });
    EXPECT_EQ(count("Book"), n - 1);
    EXPECT_EQ(count("Book", key("pages") == 7), 1);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(n));  // the shelf and n - 1 books
    for (auto& c : seen) EXPECT_EQ(c.k, change_notice::kind::inserted);
}

TEST_F(EntityTest, RowIdsAreNeverReused) {
    std::int64_t first = 0, second = 0;
    s->perform_write_and_wait([&](transaction& tx) { first = tx.insert("Tag")->row_id(); });
    s->perform_write_and_wait([&](transaction& tx) {
        tx.remove(tx.object_with_id(tx.data_model().entity("Tag"), first));
    });
    s->perform_write_and_wait([&](transaction& tx) { second = tx.insert("Tag")->row_id(); });
    EXPECT_GT(second, first);
}

TEST_F(EntityTest, ObjectsDetachWhenTheirTransactionEnds) {
    std::shared_ptr<object> kept;
    s->perform_write_and_wait([&](transaction& tx) {
        kept = tx.insert("Shelf");
        kept->set_raw("name", std::string("after"));
    });
    EXPECT_TRUE(kept->is_detached());
    EXPECT_EQ(std::get<std::string>(kept->raw("name")), "after");
    EXPECT_THROW(kept->set_raw("name", std::string("x")), object_state_error);
    EXPECT_THROW(kept->to_many("books"), object_state_error);
}

TEST_F(EntityTest, OlderStoreIsMigratedKeepingItsRows) {
    s->perform_write_and_wait(
        [](transaction& tx) { tx.insert("Book")->set_raw("title", std::string("old")); });
    auto file = s->file();
    s.reset();
    auto v2 = std::make_shared<stack>(kova_test::library_model(2));
    v2->add_store(library_options(file));
    v2->perform_write_and_wait([](transaction& tx) {
        auto old = tx.fetch_one(fetch_request{"Book"});
        EXPECT_EQ(std::get<std::string>(old->raw("title")), "old");
        EXPECT_EQ(std::get<std::int64_t>(old->raw("stars")), 3);  // the new column's default
        EXPECT_TRUE(std::holds_alternative<std::monostate>(old->raw("isbn")));
        tx.insert("Reader")->set_raw("nick", std::string("new table"));
    });
    v2.reset();
    // A store newer than the model is refused, not damaged.
    auto v1 = std::make_shared<stack>(library_model());
    EXPECT_THROW(v1->add_store(library_options(file)), std::runtime_error);
}

TEST_F(EntityTest, MigrationNeedsPermission) {
    auto file = s->file();
    s.reset();
    auto v2 = std::make_shared<stack>(kova_test::library_model(2));
    auto options = library_options(file);
    options.migrate_automatically = false;
    EXPECT_THROW(v2->add_store(options), std::runtime_error);
}

TEST_F(EntityTest, FinalizeFoldsTheJournalIntoTheFile) {
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Tag"); });
    auto file = s->file();
    EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
    s->finalize();
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
    connection c(file, connection::mode::read_only);
    EXPECT_EQ(c.pragma_text("journal_mode"), "delete");
    auto rows = c.prepare("SELECT COUNT(*) FROM Tag");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->column_int(0), 1);
}

TEST_F(EntityTest, FinalizeWithAReaderStillOpenKeepsTheDataAndDoesNotThrow) {
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Tag"); });
    auto file = s->file();
    auto reader = s->open_read_connection();
    auto open_read = reader->prepare("SELECT COUNT(*) FROM Tag");
    ASSERT_TRUE(open_read->step());
    EXPECT_NO_THROW(s->finalize());
    open_read.reset();
    reader.reset();
    connection c(file, connection::mode::read_only);
    auto rows = c.prepare("SELECT COUNT(*) FROM Tag");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->column_int(0), 1);
}

TEST_F(EntityTest, EraseMovesTheStoreToTheTrashAndDeletesIt) {
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Tag"); });
    auto file = s->file();
    s.reset();
    std::vector<std::function<void()>> later;
    erase_store(file, dir / "trash", [&](std::function<void()> f) { later.push_back(f); });
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::is_empty(dir / "trash"));
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_TRUE(std::filesystem::is_empty(dir / "trash"));
}

// A change of type needs a migration step: without one the open fails and
// leaves the store as it was; a failing step reports its own error.
TEST_F(EntityTest, MigrationFailsLoudlyOnAChangeItCannotMake) {
    auto file = s->file();
    s.reset();
    auto v3 = std::make_shared<stack>(library_model(3));
    EXPECT_THROW(v3->add_store(library_options(file)), std::runtime_error);
    v3.reset();
    auto failing = std::make_shared<stack>(
        library_model(3), std::vector<migration_step>{{3, [](connection& c) {
                                                           c.exec("ROLLBACK");
                                                           throw std::runtime_error("step failed");
                                                       }}});
    try {
        failing->add_store(library_options(file));
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "step failed");
    }
    failing.reset();
    connection c(file);
    EXPECT_EQ(c.pragma_int("user_version"), 1);
}

// Join rows of a to-many without an inverse: deleting an owner removes only
// its own rows, deleting a target removes the rows that point at it.
TEST_F(EntityTest, JoinRowsWithoutAnInverseFollowTheirOwnRows) {
    std::int64_t first = 0, second = 0, kept = 0, gone = 0;
    s->perform_write_and_wait([&](transaction& tx) {
        auto a = tx.insert("Shelf");
        auto b = tx.insert("Shelf");
        std::vector<std::shared_ptr<object>> books;
        for (int i = 0; i < 3; ++i) books.push_back(tx.insert("Book"));
        // Same row ids on both sides: the owner's id is also a target's id.
        ASSERT_EQ(a->row_id(), books[0]->row_id());
        a->add_to_many("featured", books[1]);
        b->add_to_many("featured", books[0]);
        b->add_to_many("featured", books[2]);
        first = a->row_id();
        second = b->row_id();
        kept = books[0]->row_id();
        gone = books[2]->row_id();
    });
    auto featured = [&](std::int64_t shelf) {
        std::vector<std::int64_t> ids;
        s->perform_write_and_wait([&](transaction& tx) {
            for (auto& b :
                 tx.object_with_id(tx.data_model().entity("Shelf"), shelf)->to_many("featured"))
                ids.push_back(b->row_id());
        });
        return ids;
    };
    s->perform_write_and_wait([&](transaction& tx) {
        tx.remove(tx.object_with_id(tx.data_model().entity("Shelf"), first));
        tx.remove(tx.object_with_id(tx.data_model().entity("Book"), gone));
    });
    EXPECT_EQ(featured(second), std::vector<std::int64_t>{kept});
    EXPECT_EQ(count("Shelf", key("featured").count() > 0), 1);
}

TEST_F(EntityTest, EffectsRunAfterCommitOnlyAndFailuresNeverStopTheWriter) {
    std::vector<std::string> logged;
    std::mutex mutex;
    s->set_logger([&](log_level, const std::string& text, const std::source_location&) {
        std::lock_guard lock(mutex);
        logged.push_back(text);
    });
    std::vector<std::string> ran;
    EXPECT_THROW(s->perform_write_and_wait([&](transaction& tx) {
        tx.insert("Tag");
        tx.after_commit([&] { ran.push_back("rolled back"); });
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    int listener_calls = 0;
    s->add_commit_listener([&](const change_set&) {
        ++listener_calls;
        throw std::runtime_error("listener failed");
    });
    std::promise<void> done;
    s->perform_write(
        [&](transaction& tx) {
            tx.insert("Tag");
            tx.after_commit([&] { ran.push_back("committed"); });
            tx.after_commit([] { throw std::runtime_error("effect failed"); });
        },
        [&](std::exception_ptr) {
            done.set_value();
            throw std::runtime_error("completion failed");
        });
    done.get_future().wait();
    // The writer goes on after all three failures.
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Tag"); });
    EXPECT_EQ(ran, std::vector<std::string>{"committed"});
    EXPECT_EQ(listener_calls, 2);
    EXPECT_EQ(count("Tag"), 2);
    std::lock_guard lock(mutex);
    for (const char* failure : {"effect failed", "listener failed", "completion failed"}) {
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(failure) != std::string::npos;
        })) << failure;
    }
}

TEST_F(EntityTest, TheStatementCacheKeepsOnlyTheRecentlyUsed) {
    connection c(dir / "cache.sqlite");
    c.set_cache_capacity(4);
    c.exec("CREATE TABLE t (x INTEGER)");
    c.exec("INSERT INTO t VALUES (1)");
    {
        // A statement in use survives any number of others.
        auto held = c.cached("SELECT x FROM t");
        ASSERT_TRUE(held->step());
        for (int i = 0; i < 20; ++i) {
            auto s = c.cached("SELECT x + " + std::to_string(i) + " FROM t");
            ASSERT_TRUE(s->step());
            EXPECT_EQ(s->column_int(0), 1 + i);
        }
        EXPECT_LE(c.cached_count(), 5u);
        EXPECT_EQ(held->column_int(0), 1);
    }
    EXPECT_LE(c.cached_count(), 5u);
}

// Statements a connection starts while the counter lives.
class statement_counter {
  public:
    explicit statement_counter(connection& db) : db_(db.handle()) {
        sqlite3_trace_v2(
            db_, SQLITE_TRACE_STMT,
            [](unsigned, void* n, void*, void*) {
                ++*static_cast<int*>(n);
                return 0;
            },
            &started);
    }
    ~statement_counter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    int started = 0;

  private:
    sqlite3* db_;
};

// A batch read of one relationship of many objects answers each object as
// the store does (same objects, same order, empty relationships included)
// without a statement per object, and only while it lives.
TEST_F(EntityTest, ARelationBatchAnswersAsTheStoreDoesWithoutAskingAgain) {
    s->perform_write_and_wait([](transaction& tx) {
        std::vector<std::shared_ptr<object>> shelves, tags;
        for (int i = 0; i < 4; ++i) shelves.push_back(tx.insert("Shelf"));
        for (int i = 0; i < 5; ++i) tags.push_back(tx.insert("Tag"));
        // Shelf 3 and tag 4 stay empty, as does every fifth book's tag list;
        // the books of a shelf are inserted out of their row order.
        for (int i = 0; i < 300; ++i) {
            auto book = tx.insert(i % 7 ? "Book" : "Ebook");
            book->set_to_one("shelf", shelves[std::size_t((i * 5) % 3)]);
            for (int t = 0; t < 4; ++t)
                if (i % 5 && (i + t) % 3) book->add_to_many("tags", tags[std::size_t(t)]);
        }
    });
    auto main = main_context::create(s);
    auto& c = main->objects();
    struct relation {
        const char* entity;
        const char* name;
    };
    for (const auto& r :
         {relation{"Shelf", "books"}, relation{"Book", "tags"}, relation{"Tag", "books"}}) {
        SCOPED_TRACE(std::string(r.entity) + "." + r.name);
        const auto owners = c.fetch(fetch_request{r.entity});
        std::vector<std::vector<std::shared_ptr<object>>> one_by_one;
        for (const auto& o : owners) one_by_one.push_back(o->to_many(r.name));
        {
            relation_batch batch(c, owners, r.name);
            statement_counter counter(c.db());
            for (std::size_t i = 0; i < owners.size(); ++i)
                EXPECT_EQ(owners[i]->to_many(r.name), one_by_one[i])
                    << "row " << owners[i]->row_id();
            EXPECT_EQ(counter.started, 0);
        }
        statement_counter counter(c.db());
        owners.front()->to_many(r.name);
        EXPECT_EQ(counter.started, 1) << "read from a batch that has ended";
    }
    // Inside a transaction the objects change before they are saved: a
    // batch there reads nothing, and every read sees the change.
    s->perform_write_and_wait([](transaction& tx) {
        auto shelves = tx.fetch(fetch_request{"Shelf"});
        relation_batch batch(tx, shelves, "books");
        auto book = tx.insert("Book");
        book->set_to_one("shelf", shelves.back());
        EXPECT_EQ(shelves.back()->to_many("books"), std::vector<std::shared_ptr<object>>{book});
    });
}

}  // namespace
