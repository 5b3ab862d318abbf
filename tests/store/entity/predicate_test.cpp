/*
 * Checks predicates from three sides: the text they print, the folding used for loose text
 * matching, and the rows they select from an SQLite store. The query tests share a fixture of six
 * titled books, five of them on one shelf, and a helper that runs a predicate and returns the
 * matching titles in ascending order. Several cases turn on rows that lack a title or a shelf.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/store/entity/library_model.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

TEST(PredicateText, CanonicalForms) {
    // Pairs a predicate with its exact text. Brackets appear where the grouping needs them: an OR
    // inside an AND gets them, a plain chain of ANDs does not, and NOT wraps its operand. A quote
    // inside a string is escaped with a backslash.
    struct row {
        predicate p;
        const char* text;
    } rows[] = {
        {key("accountType") != 1 && key("alias") == 0 && key("accountState") == 1,
         "accountType != 1 AND alias = 0 AND accountState = 1"},
        {key("mail").contains_cd("ab") || key("fullName").contains_cd("ab"),
         "mail CONTAINS[cd] \"ab\" OR fullName CONTAINS[cd] \"ab\""},
        {(key("a") == 1 || key("b") == 2) && !(key("c") < 3), "(a = 1 OR b = 2) AND NOT (c < 3)"},
        {key("folders").count() > 0, "folders.@count > 0"},
        {key("folderType").in({1, 5, 6}), "folderType IN {1, 5, 6}"},
        {key("thread.account.mail") == "a\"b", "thread.account.mail = \"a\\\"b\""},
        {key("message") == nullptr, "message = nil"},
        {predicate(), "TRUEPREDICATE"},
    };
    for (auto& r : rows) EXPECT_EQ(r.p.text(), r.text);
}

TEST(PredicateFold, CaseAndDiacriticsFold) {
    EXPECT_EQ(fold_text("ÉCOLE Ångström"), fold_text("ecole angstrom"));
    EXPECT_EQ(fold_text("Straße"), "strasse");
}

class PredicateQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = kova_test::test_root() / ("pred_" + std::to_string(++n));
        s = std::make_shared<stack>(kova_test::library_model());
        s->add_store(kova_test::library_options(dir / "p.sqlite"));
        s->perform_write_and_wait([](transaction& tx) {
            auto shelf = tx.insert("Shelf");
            shelf->set_raw("name", std::string("Fiction"));
            // Two titles contain % and _, which are wildcards in an SQL LIKE pattern, and two
            // differ only in accent, case and a second word.
            for (const char* t : {"Élan vital", "50% off", "snake_case", "plain", "elan"}) {
                auto b = tx.insert("Book");
                b->set_raw("title", std::string(t));
                b->set_to_one("shelf", shelf);
            }
            tx.insert("Book")->set_raw("title", std::string("loose"));
        });
    }
    std::vector<std::string> titles(predicate p) {
        std::vector<std::string> out;
        s->perform_write_and_wait([&](transaction& tx) {
            for (auto& b : tx.fetch(fetch_request{"Book", p, {{"title"}}})) {
                auto* title = std::get_if<std::string>(&b->raw("title"));
                // A book without a title is listed as "?" rather than left out, so tests can count
                // such rows.
                out.push_back(title ? *title : "?");
            }
        });
        return out;
    }
    static inline int n = 0;
    std::shared_ptr<stack> s;
};

TEST_F(PredicateQuery, ContainsIsLiteralAndFolded) {
    // Matching ignores case and accents but sorting does not: "É" starts with a byte above all
    // ASCII letters, so "Élan vital" comes after "elan".
    EXPECT_EQ(titles(key("title").contains_cd("ELAN")),
              (std::vector<std::string>{"elan", "Élan vital"}));
    // Taken as a wildcard, % would return all six books.
    EXPECT_EQ(titles(key("title").contains_cd("%")), std::vector<std::string>{"50% off"});
    EXPECT_EQ(titles(key("title").contains_cd("_")), std::vector<std::string>{"snake_case"});
    EXPECT_TRUE(titles(key("title").contains_cd("'; DROP TABLE Book; --")).empty());
    // An empty search text selects nothing, although every string contains the empty one.
    EXPECT_TRUE(titles(key("title").contains_cd("")).empty());
    // Nothing but combining marks folds to nothing: it matches no row either.
    EXPECT_TRUE(titles(key("title").contains_cd("\u0301\u0308")).empty());
}

// A NOT keeps the rows without a value, as != does: SQL's unknown never leaks.
TEST_F(PredicateQuery, NegationKeepsRowsWithoutAValue) {
    // This book has neither title nor shelf, so each predicate below meets a missing value in it.
    s->perform_write_and_wait([](transaction& tx) { tx.insert("Book"); });
    auto untitled = [](const std::vector<std::string>& titles) {
        return std::count(titles.begin(), titles.end(), "?");
    };
    struct row {
        const char* name;
        predicate p;
    };
    // In plain SQL, NULL = 'plain' is unknown and so is its negation, which would drop the
    // untitled book. Each case expects that book once and "plain" not at all; in the to-one case
    // "plain" goes because it stands on the Fiction shelf.
    for (auto& [name, p] :
         std::vector<row>{{"not equal", !(key("title") == "plain")},
                          {"not contains", !key("title").contains_cd("plain")},
                          {"not in", !key("title").in({"plain", "elan"})},
                          {"not through a to-one", !(key("shelf.name") == "Fiction")},
                          {"not of an and", !(key("title") == "plain" && key("pages") > 0)}}) {
        SCOPED_TRACE(name);
        auto got = titles(p);
        EXPECT_EQ(untitled(got), 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), "plain"), 0);
    }
    EXPECT_EQ(untitled(titles(key("title") != "plain")), 1);
}

TEST_F(PredicateQuery, KeyPathsThroughToOneAndSorting) {
    EXPECT_EQ(titles(key("shelf.name") == "Fiction").size(), 5u);
    EXPECT_EQ(titles(key("shelf") == nullptr), std::vector<std::string>{"loose"});
    // The loose book has no shelf, so the path yields no value, and that counts as different from
    // "Fiction".
    EXPECT_EQ(titles(key("shelf.name") != "Fiction"), std::vector<std::string>{"loose"});
    s->perform_write_and_wait([](transaction& tx) {
        // The last two values are the limit and the offset. The full descending order is Élan
        // vital, snake_case, plain, loose, elan, 50% off; skipping one and taking two leaves
        // snake_case and plain.
        fetch_request r{"Book", {}, {{"title", false}}, 2, 1};
        auto rows = tx.fetch(r);
        // A failed ASSERT returns from this lambda only, which is enough to keep the indexing
        // below from running on a short result.
        ASSERT_EQ(rows.size(), 2u);
        // Binary order, descending: "Élan vital" first, skipped by the offset.
        EXPECT_EQ(std::get<std::string>(rows[0]->raw("title")), "snake_case");
        EXPECT_EQ(std::get<std::string>(rows[1]->raw("title")), "plain");
    });
}

}  // namespace
