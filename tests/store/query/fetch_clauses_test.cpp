/*
 * Checks the fetch requests built for accounts, folders, contacts and tokens, both by the
 * predicate text they carry, which needs no database, and by the rows they return from a real
 * store. Contact search gets a stricter test: its results are compared with a reference that reads
 * every contact and filters and sorts in the test, and its SQLite plan is inspected for use of the
 * index. That whole check runs once on a new store and again after the index has been dropped and
 * the store reopened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/entity/predicate.h"
#include "platform/entity/sqlite.h"
#include "store/query/fetch_clauses.h"
#include "store/setup/store_setup.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

TEST(AccountClauses, PredicateTexts) {
    // One row for each combination of arguments and the text it must give. Passing all drops the
    // type clause; otherwise type none becomes "accountType != 1" and a real type becomes an
    // equality. State all and an unset alias each leave their clause out, so {false, gmail, all,
    // nullopt} gives just "accountType = 2".
    struct row {
        bool all;
        account_type type;
        account_state state;
        std::optional<bool> alias;
        const char* text;
    } rows[] = {
        {false, account_type::none, account_state::enabled, false,
         "accountType != 1 AND alias = 0 AND accountState = 1"},
        {true, account_type::none, account_state::enabled, false, "alias = 0 AND accountState = 1"},
        {false, account_type::none, account_state::all, std::nullopt, "accountType != 1"},
        {false, account_type::none, account_state::all, false, "accountType != 1 AND alias = 0"},
        {false, account_type::none, account_state::enabled, std::nullopt,
         "accountType != 1 AND accountState = 1"},
        {false, account_type::gmail, account_state::enabled, false,
         "accountType = 2 AND alias = 0 AND accountState = 1"},
        {false, account_type::gmail, account_state::all, std::nullopt, "accountType = 2"},
        {true, account_type::none, account_state::disabled, std::nullopt, "accountState = 0"},
    };
    for (auto& r : rows) {
        auto c = VKOAccountQueryUtility::account_clauses(r.all, r.type, r.state, r.alias);
        EXPECT_EQ(c.request.where.text(), r.text);
        EXPECT_EQ(c.request.entity, "VKOAccount");
        ASSERT_EQ(c.request.sort.size(), 1u);
        EXPECT_EQ(c.request.sort[0].key_path, "order");
    }
    // An empty search becomes an exact match on an empty mail, because a CONTAINS with an empty
    // text would not narrow anything down.
    EXPECT_EQ(VKOContactQueryUtility::contact_search_clauses("", 10).request.where.text(),
              "mail = \"\"");
    EXPECT_EQ(
        VKOContactQueryUtility::contact_search_clauses("ab", std::nullopt).request.where.text(),
        "mail CONTAINS[cd] \"ab\" OR fullName CONTAINS[cd] \"ab\"");
    // Without an account the request still has to be valid but find nothing. The tests store
    // visibility as 0 or 1, so -1 matches none of their folders, whatever the mode.
    EXPECT_EQ(VKOFolderQueryUtility::folder_clauses(nullptr, 2).request.where.text(),
              "folder_visible = -1");
}

class FetchClausesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before file() is used, since the path is built from the counter. The number
        // then stays fixed for the whole test, which is how reopen() finds the same file.
        ++n;
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file(), std::nullopt, {}, 1);
        s->add_store(storage.store_options());
    }
    void write(std::function<void(transaction&)> body) {
        s->perform_write_and_wait(std::move(body));
    }
    // Opens the closed store from its file, as a later start of the program does.
    void reopen() {
        // The caller has to finalize the old stack first; this only replaces the pointer and opens
        // the file again.
        s = std::make_shared<stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file(), std::nullopt, {}, 1);
        s->add_store(storage.store_options());
    }
    std::filesystem::path file() const {
        return kova_test::test_root() / ("clauses_" + std::to_string(n)) / "K.sqlite";
    }
    static inline int n = 0;
    std::shared_ptr<stack> s;
};

TEST_F(FetchClausesTest, AccountsByMailAndType) {
    write([](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("user@example.com");
        a->set_accountType(2);
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(1);
        // The other account's order is unwritten and reads 0, so -1 puts this one first although
        // it was inserted second.
        all->set_order(-1);
        // Leading and trailing spaces and tabs are dropped and case is ignored. A newline is not
        // trimmed, so the next lookup finds nothing.
        EXPECT_EQ(VKOAccountQueryUtility::fetch_account_by_mail(" \tUser@Example.COM\t ", tx), a);
        EXPECT_EQ(VKOAccountQueryUtility::fetch_account_by_mail("user@example.com\n", tx), nullptr);
        EXPECT_EQ(VKOAccountQueryUtility::fetch_account_of_type(tx), all);
        auto listed = tx.fetch(VKOAccountQueryUtility::account_clauses(
                                   true, account_type::none, account_state::all, std::nullopt)
                                   .request);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0], all);  // order -1 first
    });
}

TEST_F(FetchClausesTest, FoldersByModeAndOrder) {
    write([](transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        auto other = tx.insert<VKOAccount>();
        struct f {
            int type;
            const char* path;
            int visible;
        };
        // Inserted out of order, so the expected lists can come only from the sort: by type first,
        // 1 then 6 then 2000, and by path within a type, which puts Home before Work.
        for (f x : {f{2000, "Work", 0}, f{1, "INBOX", 1}, f{2000, "Home", 1}, f{6, "TRASH", 1}}) {
            auto folder = tx.insert<VKOFolder>();
            folder->set_account(account);
            folder->set_folderType(static_cast<std::int16_t>(x.type));
            folder->set_path(std::string(x.path));
            folder->set_folder_visible(static_cast<std::int16_t>(x.visible));
        }
        // Belongs to another account and must not appear in any mode. It has no path, and the
        // helper below dereferences the path of every folder it gets.
        tx.insert<VKOFolder>()->set_account(other);
        auto paths = [&](int mode) {
            std::vector<std::string> out;
            for (auto& o : tx.fetch(VKOFolderQueryUtility::folder_clauses(account, mode).request)) {
                out.push_back(*std::static_pointer_cast<VKOFolder>(o)->path());
            }
            return out;
        };
        // Mode 0 returns all folders of the account. Mode 1 leaves out the inbox but keeps the
        // hidden Work folder, while mode 2 keeps the inbox and leaves out Work, whose visibility
        // is 0.
        EXPECT_EQ(paths(0), (std::vector<std::string>{"INBOX", "TRASH", "Home", "Work"}));
        EXPECT_EQ(paths(1), (std::vector<std::string>{"TRASH", "Home", "Work"}));
        EXPECT_EQ(paths(2), (std::vector<std::string>{"INBOX", "TRASH", "Home"}));
        EXPECT_TRUE(tx.fetch(VKOFolderQueryUtility::folder_clauses(nullptr, 0).request).empty());
    });
}

TEST_F(FetchClausesTest, ContactSearchAndTokens) {
    write([](transaction& tx) {
        struct c {
            const char* mail;
            const char* name;
            int rank;
        };
        for (c x : {c{"zoe@example.com", "Zoë Müller", 5}, c{"mueller@example.com", "Hans", 9},
                    c{"other@example.com", "100%_real", 1}}) {
            auto contact = tx.insert<VKOContact>();
            contact->set_mail(std::string(x.mail));
            contact->set_fullName(std::string(x.name));
            contact->set_rank(x.rank);
        }
        auto names = [&](const std::string& text, std::optional<std::int64_t> limit) {
            std::vector<std::string> out;
            for (auto& o :
                 tx.fetch(VKOContactQueryUtility::contact_search_clauses(text, limit).request)) {
                out.push_back(*std::static_pointer_cast<VKOContact>(o)->fullName());
            }
            return out;
        };
        EXPECT_EQ(names("MULLER", std::nullopt), std::vector<std::string>{"Zoë Müller"});
        EXPECT_EQ(names("zoe", std::nullopt), std::vector<std::string>{"Zoë Müller"});
        EXPECT_EQ(names("example", std::nullopt),
                  (std::vector<std::string>{"Hans", "Zoë Müller", "100%_real"}));
        // The limit applies after sorting, so the one contact returned is the one with rank 9.
        EXPECT_EQ(names("example", 1), std::vector<std::string>{"Hans"});
        // Both characters are taken literally. Read as LIKE wildcards they would match every
        // non-empty value.
        EXPECT_EQ(names("%_", std::nullopt), std::vector<std::string>{"100%_real"});
        EXPECT_TRUE(names("", 10).empty());

        // Two rows with the same token and environment, dated 1000 and 1001 seconds. The lookup
        // must return the later one and find nothing for the other environment.
        for (int k = 0; k < 2; ++k) {
            auto t = tx.insert<VKOApnToken>();
            t->set_token("abc");
            t->set_environment("DEV");
            t->set_date(std::chrono::system_clock::time_point(std::chrono::seconds(1000 + k)));
        }
        auto newest = VKOApnTokenQueryUtility::apn_token_clauses("abc", VKOEnvironment::dev, tx);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->date(),
                  std::chrono::system_clock::time_point(std::chrono::seconds(1001)));
        EXPECT_EQ(VKOApnTokenQueryUtility::apn_token_clauses("abc", VKOEnvironment::prd, tx),
                  nullptr);
    });
}

// The recipient search reads the contacts in rank order from an index and
// compares as it reads; what it finds, and in which order, is what a plain
// scan of every contact finds: folded mail or name holding the folded text,
// best rank first, the newer row first among equals.
TEST_F(FetchClausesTest, ContactSearchUsesTheRankIndexAndFindsWhatAScanFinds) {
    struct person {
        std::optional<std::string> mail, name;
        int rank;
    };
    // Four contacts share rank 5, so the order among equals is tested. Others have an empty mail,
    // no mail or no name, which the search must tell apart.
    const std::vector<person> people = {
        {"zoe@example.com", "Zoë Müller", 5},
        {"mueller@example.com", "Hans", 9},
        {"other@example.com", "100%_real", 1},
        {"ELODIE@EXÄMPLE.FR", "Élodie Straße", 5},
        {"", "Nobody", 7},
        {"strasse@example.de", std::nullopt, 5},
        {std::nullopt, "Ünknown Mail", 3},
        {"a.b@example.org", "ÅSA", 0},
        {"zoe.two@example.com", "Zoe Two", 5},
    };
    write([&](transaction& tx) {
        for (const auto& p : people) {
            auto contact = tx.insert<VKOContact>();
            contact->set_mail(p.mail);
            contact->set_fullName(p.name);
            contact->set_rank(p.rank);
        }
    });
    const std::vector<std::string> texts = {"",    "e",  "E",     "zoe",     "MULLER",   "strasse",
                                            "ß",   "%_", "ä",     "elodie",  "example.", "åsa",
                                            "xyz", "@",  "ZOE.T", "\xcc\x88"};

    // Every contact, filtered and ordered here.
    auto scanned = [&](transaction& tx, const std::string& text) {
        std::vector<std::tuple<std::int64_t, std::int64_t>> rows;  // rank, row id
        const auto needle = fold_text(text);
        for (auto& o : tx.fetch(fetch_request{VKOContact::entity_name})) {
            auto c = std::static_pointer_cast<VKOContact>(o);
            auto holds = [&](const std::optional<std::string>& value) {
                // A text that folds to nothing must match no contact. Without this test, find
                // would report an empty needle at position 0 of every value.
                return value && !needle.empty() &&
                       fold_text(*value).find(needle) != std::string::npos;
            };
            // An empty search finds only a mail that is present and empty. "Nobody" therefore
            // matches, but the contact without a mail does not.
            const bool found = text.empty() ? c->mail() == std::optional<std::string>("")
                                            : holds(c->mail()) || holds(c->fullName());
            if (found) rows.emplace_back(c->rank(), c->row_id());
        }
        // Sorting through reverse iterators gives descending order on rank and then on row id. Of
        // two contacts with rank 5 and ids 1 and 9, the one with id 9 comes first.
        std::sort(rows.rbegin(), rows.rend());
        std::vector<std::int64_t> ids;
        for (auto& [rank, id] : rows) ids.push_back(id);
        return ids;
    };
    auto searched = [&](transaction& tx, const std::string& text) {
        std::vector<std::int64_t> ids;
        for (auto& o :
             tx.fetch(VKOContactQueryUtility::contact_search_clauses(text, std::nullopt).request))
            ids.push_back(o->row_id());
        return ids;
    };
    // The plan SQLite makes for the search of a few letters.
    auto plan = [&] {
        // Compiled for row ids only, so SQLite can answer from an index that holds rank, mail and
        // name without visiting the table.
        auto query =
            compile(kova_model(),
                    VKOContactQueryUtility::contact_search_clauses("zo", std::nullopt).request,
                    query_shape::row_ids);
        auto c = s->open_read_connection();
        auto explain = c->prepare("EXPLAIN QUERY PLAN " + query.sql);
        // Column 3 of EXPLAIN QUERY PLAN is the readable description of each step.
        std::string out;
        while (explain->step()) out += explain->column_text(3) + "\n";
        return out;
    };
    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto steps = plan();
        // A covering index means the table rows are not read at all. The next check makes sure
        // SQLite adds no sorting step, so the index itself must deliver the requested order.
        EXPECT_NE(steps.find("COVERING INDEX"), std::string::npos) << steps;
        EXPECT_EQ(steps.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << steps;
        write([&](transaction& tx) {
            for (const auto& text : texts) EXPECT_EQ(searched(tx, text), scanned(tx, text)) << text;
        });
    };
    check("new store");
    write([&](transaction& tx) {
        // A fixed number guards against the search and the reference both being wrong in the same
        // way, for example both finding nothing.
        EXPECT_EQ(searched(tx, "zoe").size(), 2u) << "Zoë Müller and Zoe Two";
        EXPECT_EQ(searched(tx, "ß"), searched(tx, "ss"));
    });

    // A store written before the index came, of the same version: it gains
    // the index when opened.
    s->finalize();
    // Goes behind the model's back with a bare connection, which is why the stack is finalized
    // first. The contacts stay as they were, so the same results are expected afterwards.
    connection(file()).exec("DROP INDEX \"Z_VKOContact_rank_mail_fullName\"");
    reopen();
    // The plan must again name a covering index, so this passes only if opening the store has
    // created it anew.
    check("store of the earlier model");
}

}  // namespace
