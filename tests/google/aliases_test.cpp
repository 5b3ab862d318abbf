// Send-as aliases merged from the fake's send-as lists.
#include <gtest/gtest.h>

#include "google/aliases.h"
#include "tests/google/accounts_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

// The base fixture supplies the store, the fake server and the queue. Each test changes a fake
// send-as list, runs the one-account or the all-accounts listing, and compares the stored rows as
// plain values. Ann and Carol exist before every test, with orders 0 and 1.
class AliasesTest : public AccountsTest {
  protected:
    void SetUp() override {
        AccountsTest::SetUp();
        write([&](transaction& tx) {
            add_account(tx, "ann@example.com", 0);
            add_account(tx, "carol@example.net", 1);
        });
    }

    // Replaces the whole list, so an entry left out here is one Gmail no longer reports at the
    // next listing.
    void set_send_as(const std::string& mail, std::vector<nlohmann::json> entries) {
        fake.with_state([&](fake_google::fake_state& s) { s.account(mail).send_as() = entries; });
    }

    void list_all() {
        auto op = std::make_shared<VKOAllAliasesListOperation>();
        run(op);
        // The message is built only when the expectation fails, so error() is dereferenced only
        // when there is an error to describe.
        EXPECT_FALSE(op->error()) << op->error()->localized_description();
    }

    struct alias_row {
        std::string owner, mail, name;
        int state;
        bool operator==(const alias_row&) const = default;
    };
    // Values are copied out inside the transaction, so the comparison needs no live row
    // afterwards. A missing name reads as an empty string.
    std::vector<alias_row> aliases() {
        std::vector<alias_row> out;
        write([&](transaction& tx) {
            // Ordering by mail lets a test write its expected rows in a fixed order.
            for (auto& a : tx.fetch<VKOAlias>({}, {{"mail", true}}))
                out.push_back({a->account()->mail().value_or(""), a->mail().value_or(""),
                               a->name().value_or(""), a->accountState()});
        });
        return out;
    }

    struct signature_row {
        std::string mail;
        int gmail, is_default;
        std::string html;
        bool operator==(const signature_row&) const = default;
    };
    std::vector<signature_row> signatures() {
        std::vector<signature_row> out;
        write([&](transaction& tx) {
            for (auto& s : tx.fetch<VKOSignature>()) {
                out.push_back({s->account()->mail().value_or(""), s->signGmail(), s->signDefault(),
                               s->signHtml().value_or("")});
            }
        });
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.mail < b.mail; });
        return out;
    }
};

TEST_F(AliasesTest, SendAsAddressesBecomeAliasesWithTheirGmailSignaturesOnce) {
    set_send_as("ann@example.com",
                {{{"sendAsEmail", "ann@example.com"}, {"signature", "<div>Ann</div>"}},
                 {{"sendAsEmail", "  Ann@Work.Example.NET \n"},
                  {"displayName", "Ann at Work"},
                  {"signature", "<b>Work</b>"}},
                 {{"displayName", "no address"}}});
    // The mixed-case address still has to match Carol's own account, so no alias appears for her.
    // Her entry has no signature, yet her row is marked as coming from Gmail, with empty HTML.
    set_send_as("carol@example.net", {{{"sendAsEmail", "Carol@Example.net"}}});
    list_all();
    EXPECT_EQ(
        aliases(),
        (std::vector<alias_row>{{"ann@example.com", "ann@work.example.net", "Ann at Work", 1}}));
    const std::vector<signature_row> expected{
        {"ann@example.com", 1, 1, "<div>Ann</div>"},
        {"ann@work.example.net", 1, 1, "<b>Work</b>"},
        {"carol@example.net", 1, 1, ""},
    };
    EXPECT_EQ(signatures(), expected);

    // Gmail drops the work address and renames it; the owner is disabled.
    set_send_as("ann@example.com",
                {{{"sendAsEmail", "ann@example.com"}, {"signature", "<div>changed</div>"}}});
    write([&](transaction& tx) {
        auto ann = tx.fetch_one<VKOAccount>(key("mail") == "ann@example.com");
        ann->set_accountState(0);
    });
    // The single-account operation works from a shadow, so the snapshot is taken after the state
    // change and taken anew for the next run.
    auto one = std::make_shared<VKOAliasListOperation>();
    one->account_shadow = snapshot("ann@example.com");
    run(one);
    set_send_as("ann@example.com",
                {{{"sendAsEmail", "ann@work.example.net"}, {"displayName", "Renamed"}}});
    auto again = std::make_shared<VKOAliasListOperation>();
    again->account_shadow = snapshot("ann@example.com");
    run(again);
    // The alias outlives a list that omits it and keeps its first name despite "Renamed". Only its
    // state moves, from 1 to 0, following the disabled owner.
    EXPECT_EQ(
        aliases(),
        (std::vector<alias_row>{{"ann@example.com", "ann@work.example.net", "Ann at Work", 0}}));
    // Neither the changed HTML nor the repeated runs may touch the stored signatures or add a
    // second row.
    EXPECT_EQ(signatures(), expected);
}

// With an empty send-as list, both the account and its existing alias get a default signature with
// the Gmail flag 0. Carol's flag is 1 in the first test because her address was listed there, even
// without a signature.
TEST_F(AliasesTest, RowsWithoutAGmailSignatureGetAnEmptyDefaultOne) {
    write([&](transaction& tx) {
        add_alias(tx, tx.fetch_one<VKOAccount>(key("mail") == "carol@example.net"),
                  "carol@old.example.net");
    });
    set_send_as("carol@example.net", {});
    auto op = std::make_shared<VKOAliasListOperation>();
    op->account_shadow = snapshot("carol@example.net");
    run(op);
    EXPECT_EQ(signatures(), (std::vector<signature_row>{{"carol@example.net", 0, 1, ""},
                                                        {"carol@old.example.net", 0, 1, ""}}));
}

TEST_F(AliasesTest, AFailedListForOneAccountLetsTheNextOneMerge) {
    set_send_as("carol@example.net", {{{"sendAsEmail", "carol@team.example.net"}}});
    // Ann, listed first, is refused.
    fake.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/me/settings/sendAs", .status = 403});
    // list_all() also expects no error on the combined operation, so the 403 for Ann must not
    // surface there.
    list_all();
    EXPECT_EQ(aliases(),
              (std::vector<alias_row>{{"carol@example.net", "carol@team.example.net", "", 1}}));
}

TEST_F(AliasesTest, ARowUsesItsImportedSignatureExactlyWhenItShowsSomething) {
    struct row {
        const char* address;
        std::optional<std::string> signature;
        int use;
    };
    // An image counts as showing something even without text, while a line break, a non-breaking
    // space and a tab do not. Hence the picture row expects 1 and the blank row 0.
    const row rows[] = {
        {"ann@example.com", "<div>Ann</div>", 1},
        {"picture@example.com", "<div> <img src=\"https://example.com/a.png\"></div>", 1},
        {"blank@example.com", "<div> <br>&nbsp;\t</div>", 0},
        {"empty@example.com", "", 0},
        {"none@example.com", std::nullopt, 0},
    };
    std::vector<nlohmann::json> entries;
    for (const auto& r : rows) {
        nlohmann::json entry = {{"sendAsEmail", r.address}};
        // An empty signature is sent as an empty string, but nullopt leaves the key out, so both
        // forms of "nothing" are covered.
        if (r.signature) entry["signature"] = *r.signature;
        entries.push_back(entry);
    }
    set_send_as("ann@example.com", entries);
    // A store made earlier: Carol's Gmail signature was imported while
    // nothing set the flag.
    write([&](transaction& tx) {
        auto carol = tx.fetch_one<VKOAccount>(key("mail") == "carol@example.net");
        auto signature = tx.insert<VKOSignature>();
        signature->set_account(carol);
        signature->set_signGmail(1);
        signature->set_signDefault(1);
        signature->set_signHtml("<p>Carol</p>");
    });
    list_all();
    auto use_of = [&](const std::string& mail) {
        // Stays -1 when no row has this address, so an alias that was never created cannot pass
        // for one whose flag is 0.
        int use = -1;
        write([&](transaction& tx) {
            if (auto a = tx.fetch_one<VKOAccount>(key("mail") == mail)) use = a->useSignature();
        });
        return use;
    };
    for (const auto& r : rows) EXPECT_EQ(use_of(r.address), r.use) << r.address;
    // No list was set for Carol here: the flag has to follow from the signature already stored for
    // her.
    EXPECT_EQ(use_of("carol@example.net"), 1);
}

}  // namespace
