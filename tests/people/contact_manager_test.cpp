// The contact manager's address table and the contacts window's model, on a
// main loop pumped by the test.
#include <gtest/gtest.h>

#include "people/contact_table_model.h"
#include "platform/entity/main_context.h"
#include "tests/people/people_fixture.h"

namespace {

using kova_test::PeopleTest;
using kova_test::run_until;
using platform::entity::transaction;

// Gives each test a main context over the fixture's store. Tests write in transactions and then
// pump the main loop, since the manager and the model learn of a commit only when that loop
// delivers it.
class ContactManagerTest : public PeopleTest {
  protected:
    void SetUp() override {
        PeopleTest::SetUp();
        context = platform::entity::main_context::create(data);
    }
    // The context was built on the data of the base fixture, so it is released before the base
    // tears that down.
    void TearDown() override {
        context.reset();
        PeopleTest::TearDown();
    }

    std::int64_t add(const std::string& mail, const std::string& name, std::int32_t rank) {
        std::int64_t id = 0;
        write([&](transaction& tx) {
            auto c = tx.insert<VKOContact>();
            c->set_mail(mail);
            c->set_fullName(name);
            c->set_uniqueContactId(mail + "_" + name);
            c->set_rank(rank);
            // The id leaves the transaction, not the object; set_rank uses it to get the row again
            // in a transaction of its own.
            id = c->row_id();
        });
        return id;
    }
    void set_rank(std::int64_t row_id, std::int32_t rank) {
        write([&](transaction& tx) {
            auto c = std::static_pointer_cast<VKOContact>(
                tx.object_with_id(VKOContact::entity_description(), row_id));
            c->set_rank(rank);
        });
    }
    // The manager's answer once the main loop has delivered the commits.
    std::optional<std::int32_t> rank_for(VKOContactManager& m, const std::string& address,
                                         std::optional<std::int32_t> expected) {
        // The outcome of the wait is not needed, because the table is asked once more below. If
        // the expected rank never arrives, the caller's comparison fails and shows the rank that
        // was there instead.
        run_until([&] {
            auto c = m.contact_for_address(address);
            return expected ? (c && c->rank() == *expected) : !c;
        });
        auto c = m.contact_for_address(address);
        return c ? std::optional(c->rank()) : std::nullopt;
    }

    std::shared_ptr<platform::entity::main_context> context;
};

// Several contacts may share an address, and the table answers with the highest ranked. It has to
// choose again when a rank changes: Ann with 7 hides Annie with 2, until Annie is raised to 10.
TEST_F(ContactManagerTest, TheTableKeepsTheHighestRankOfEachAddress) {
    add("ann@example.com", "Ann", 7);
    VKOContactManager manager(context);
    EXPECT_EQ(manager.contact_for_address("ann@example.com")->rank(), 7);
    auto low = add("ann@example.com", "Annie", 2);
    EXPECT_EQ(rank_for(manager, "ann@example.com", 7), 7);
    // The lower one overtakes; then the other falls behind it again.
    set_rank(low, 10);
    // The lookup ignores letter case and outer blanks.
    EXPECT_EQ(rank_for(manager, "ANN@example.com ", 10), 10);
    add("Cap@Example.COM", "Cap", 1);
    EXPECT_EQ(rank_for(manager, "cap@example.com", 1), 1);
    EXPECT_TRUE(manager.contacts_hash().contains("cap@example.com"));
    add("", "No Mail", 4);
    write([](transaction& tx) {
        auto c = tx.insert<VKOContact>();
        c->set_fullName(std::string("Nobody"));
    });
    // These two contacts cannot be awaited through an address, so the test waits for the monitor
    // to count all five rows.
    run_until([&] { return manager.contacts_monitor().count() == 5; });
    // Five contacts make three entries: the two Anns share one, Cap has one, and the two with an
    // empty or missing address add just one between them.
    EXPECT_EQ(manager.contacts_hash().size(), 3u);

    write([](transaction& tx) {
        for (auto& c : tx.fetch<VKOContact>()) tx.remove(c);
    });
    // Deletions must reach the table too; an entry left behind would answer with a contact that no
    // longer exists.
    run_until([&] { return manager.contacts_hash().empty(); });
    EXPECT_TRUE(manager.contacts_hash().empty());
}

// The callback gets a list only if the result is itself a VKOContactList. The mixed list that Sync
// produces, a count followed by more, does not qualify. The error is handed on whether or not
// there is a list.
TEST_F(ContactManagerTest, DeliveringAnOperationsResult) {
    struct row {
        const char* name;
        std::any result;
        bool contacts;
    };
    auto contact = std::make_shared<VKOContact>();
    const row rows[] = {
        {"a number", std::any(std::int64_t{3}), false},
        {"a list of contacts", std::any(VKOContactList{contact}), true},
        {"contacts after a count", std::any(std::vector<std::any>{std::int64_t{3}, contact}),
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto op = std::make_shared<VKOBaseOperation>();
        // The operation finishes with a result and an error at once, so the test can see that
        // neither hides the other.
        op->set_execute_block([&r](const std::shared_ptr<VKOBaseOperation>& self) {
            self->finish(r.result, std::make_exception_ptr(VKOError(data_error::missing_data)));
        });
        run(op);
        int calls = 0;
        VKOContactManager::deliver_operation_result(
            op, [&](std::optional<VKOContactList> list, std::optional<VKOError> error) {
                ++calls;
                EXPECT_EQ(list.has_value(), r.contacts);
                EXPECT_TRUE(error && error->is(data_error::missing_data));
            });
        EXPECT_EQ(calls, 1);
    }
    // With no operation there is neither a list nor an error to hand on.
    VKOContactManager::deliver_operation_result(nullptr, [](auto list, auto error) {
        EXPECT_FALSE(list);
        EXPECT_FALSE(error);
    });
}

TEST_F(ContactManagerTest, TheTwoLinesOfARow) {
    struct row {
        const char* name;
        std::optional<std::string> mail, full_name, provider;
        std::int32_t rank;
        std::int16_t type;
        std::string first, second;
    };
    const row rows[] = {
        {"name", "ann@example.com", " Ann Lee\t", "Contacts", 12, 1, "ann@example.com - Ann Lee 12",
         "Contacts"},
        {"blank name", "ann@example.com", " \t ", std::nullopt, 5, 0, "ann@example.com", "App"},
        {"name equals mail", "ann@example.com", "ann@example.com", std::nullopt, 5, 0,
         "ann@example.com", "App"},
        {"no name", "ann@example.com", std::nullopt, std::nullopt, 5, 0, "ann@example.com", "App"},
        {"negative rank", "bob@example.org", "Bob", std::nullopt, -3, 0, "bob@example.org - Bob -3",
         "App"},
        {"google", "bob@example.org", "", "me@gmail.test", 0, 2, "bob@example.org",
         "me@gmail.test"},
        {"google without provider", "bob@example.org", "", std::nullopt, 0, 2, "bob@example.org",
         ""},
        {"unknown type, no mail", std::nullopt, "Bob", "x", 0, 7, "", ""},
    };
    write([&](transaction& tx) {
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            auto c = tx.insert<VKOContact>();
            c->set_mail(r.mail);
            c->set_fullName(r.full_name);
            c->set_provider(r.provider);
            c->set_rank(r.rank);
            c->set_addressType(r.type);
            auto text = contact_cell_text(*c);
            EXPECT_EQ(text.first_line, r.first);
            EXPECT_EQ(text.second_line, r.second);
        }
    });
}

// Mirrors the rows the way a table view applies the reports.
struct mirror : VKOContactTableModel::listener {
    // Has to start from the model's own count; after that only the reports change it. It equals
    // the model's count at the end only if insertions and deletions were reported in balance.
    std::int64_t rows = 0;
    void row_inserted(std::int64_t index) override {
        // A row may be inserted behind the last one, so the index may equal the count. A deletion
        // or an update must name a row that exists, hence the stricter check there.
        EXPECT_LE(index, rows);
        ++rows;
    }
    void row_deleted(std::int64_t index) override {
        EXPECT_LT(index, rows);
        --rows;
    }
    void row_updated(std::int64_t index) override { EXPECT_LT(index, rows); }
    void rows_reloaded() override {}
};

// Two syncs asked for back to back must not mix their deletions and imports. The book holds three
// addresses, so one sync or two end with three rows, and Rae, whom the book does not know, is
// gone.
TEST_F(ContactManagerTest, SyncsRunInTurnAndAFailedOneShowsOneError) {
    book->people = {person("p1", "Ann", "Lee", {"ann@example.com", "ann@work.test"}),
                    person("p2", "Bob", "", {"bob@example.org"})};
    add("ranked@example.org", "Rae", 3);
    VKOContactManager manager(context);
    std::vector<std::string> errors;
    VKOContactTableModel model(
        context, manager, [&](const VKOError& e) { errors.push_back(e.localized_description()); });
    mirror rows;
    // The count is taken before the listener is set, so no report can arrive in between and be
    // counted twice.
    rows.rows = model.count();
    model.set_listener(&rows);
    model.sync_contacts();
    model.sync_contacts();
    // The commits of both syncs may reach the table as one change cycle, in
    // which the rows the second replaced never show: only the end counts.
    ASSERT_TRUE(run_until([&] {
        // Three rows alone prove little, since the first sync already gives that number. The queue
        // must be empty, and the model and the mirror must both have received the commits, which
        // come later through the main loop.
        return manager.contact_queue.operation_count() == 0 && model.count() == 3 && rows.rows == 3;
    }));
    EXPECT_EQ(rows.rows, model.count());
    EXPECT_EQ(model.contact_at(0)->mail(), "ann@example.com");
    EXPECT_EQ(contact_cell_text(*model.contact_at(2)).second_line, "Contacts");
    EXPECT_TRUE(errors.empty());

    // The failing sync stops before it deletes, so the three rows stay and the callback is called
    // once.
    book->available = false;
    model.sync_contacts();
    ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(model.count(), 3);
}

}  // namespace
