// Removing, enabling, renaming and reordering accounts.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "Core/config/config.h"
#include "Core/preferences/preference_data.h"
#include "google/account_operations.h"
#include "google/all_accounts.h"
#include "tests/google/accounts_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

class AccountOperationsTest : public AccountsTest {
  protected:
    // Creates the manager that the operations are given and the "All" row, which is why that row
    // turns up in the lists below with order -1.
    void SetUp() override {
        AccountsTest::SetUp();
        manager = std::make_shared<VKOAccountManager>();
        run(std::make_shared<VKOAllAccountCreateOperation>());
    }

    // Reads the row in a transaction of its own and hands the object out, so a test can pass it to
    // an operation. An unknown address gives null.
    std::shared_ptr<VKOAccount> row(const std::string& mail) {
        std::shared_ptr<VKOAccount> out;
        write([&](transaction& tx) { out = tx.fetch_one<VKOAccount>(key("mail") == mail); });
        return out;
    }

    // Addresses and orders of the rows that are not aliases, by order.
    std::vector<std::pair<std::string, int>> orders() {
        // Rows come in ascending order, so "All" with -1 stands first. Aliases are left out, as
        // they take no place in the numbering.
        std::vector<std::pair<std::string, int>> out;
        write([&](transaction& tx) {
            for (auto& a : tx.fetch<VKOAccount>(key("alias") == 0, {{"order", true}}))
                out.emplace_back(a->mail().value_or(""), a->order());
        });
        return out;
    }

    // The row must exist: the result of the look-up is used without a check for null.
    int state_of(const std::string& mail) { return row(mail)->accountState(); }

    std::shared_ptr<VKOAccountManager> manager;
};

TEST_F(AccountOperationsTest, RemovalTakesOnlyThatAccountAndItsGrantAfterCommit) {
    // The identifiers are copied out as strings because the folders and grants are looked up by
    // them after the rows are gone.
    std::string ann, alias, carol;
    write([&](transaction& tx) {
        auto a = add_account(tx, "ann@example.com", 0);
        ann = *a->zguid();
        alias = *add_alias(tx, a, "ann@work.example.net")->zguid();
        auto c = add_account(tx, "carol@example.net", 1);
        carol = *c->zguid();
        // Both accounts get the same kind of rows, so a removal that reached too far would show in
        // the counts for carol.
        for (auto& owner : {a, c}) {
            auto folder = tx.insert<VKOFolder>();
            folder->set_account(owner);
            folder->set_folderType(raw_value(folder_type::inbox));
            auto message = tx.insert<VKOMessage>();
            message->set_account(owner);
            message->add_folders(folder);
        }
    });

    // A removal that rolls back keeps the row, its folder and its grant.
    EXPECT_THROW(write([&](transaction& tx) {
                     // The row is removed inside the transaction and then the exception undoes it.
                     // Folders and grants cannot be rolled back, so they may be deleted only after
                     // a commit; doing it earlier would leave an account without its grant.
                     tx.remove(tx.fetch_one<VKOAccount>(key("mail") == "ann@example.com"));
                     throw std::runtime_error("rolled back");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(folder_of(ann)));
    EXPECT_TRUE(credentials->read(ann));

    auto remove = std::make_shared<VKORemoveAccountOperation>();
    remove->account = row("ann@example.com");
    remove->xaccount_protocol = manager;
    run(remove);
    EXPECT_FALSE(remove->error());
    // An alias has an identifier, a folder and a grant of its own, and all three go together with
    // the account.
    for (auto& gone : {ann, alias}) {
        EXPECT_FALSE(std::filesystem::exists(folder_of(gone)));
        EXPECT_FALSE(credentials->read(gone));
    }
    EXPECT_TRUE(std::filesystem::exists(folder_of(carol)));
    EXPECT_TRUE(credentials->read(carol));
    write([&](transaction& tx) {
        // One message and one inbox remain of two, and they are carol's. Her order moves from 1 to
        // 0 to close the gap.
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
        EXPECT_EQ(tx.fetch<VKOMessage>()[0]->account()->mail(), "carol@example.net");
        EXPECT_EQ(tx.count<VKOFolder>(key("account.mail") == "carol@example.net"), 1);
    });
    EXPECT_EQ(orders(),
              (std::vector<std::pair<std::string, int>>{{"All", -1}, {"carol@example.net", 0}}));

    // The account is gone by now: the removal reports it and changes nothing.
    auto again = std::make_shared<VKORemoveAccountOperation>();
    // Uses the object of the row that was just removed. The operation has to notice that the row
    // no longer exists and end with missing_account, leaving carol's grant alone.
    again->account = remove->account;
    again->xaccount_protocol = manager;
    run(again);
    ASSERT_TRUE(again->error());
    EXPECT_TRUE(again->error()->is(data_error::missing_account));
    EXPECT_TRUE(credentials->read(carol));
}

TEST_F(AccountOperationsTest, RemovalTakesTheRowsAndPagesThatAreTheAccountsAloneOnly) {
    auto& config = VKOConfig::shared();
    // The configuration is shared by the whole process, so these two paths are reset after the
    // removal and do not point later tests at this test's folder.
    config.app_html_composer_path = root / "RenderComposer";
    config.app_html_signature_path = root / "RenderSignature";
    std::vector<std::filesystem::path> ann_pages, carol_pages;
    write([&](transaction& tx) {
        const auto message_id = [&](const std::string& text) {
            auto row = tx.insert<VKOMessageId>();
            row->set_messageId(text);
            return row;
        };
        const auto address = [&](const std::string& mail) {
            auto row = tx.insert<VKOAddress>();
            row->set_mail(mail);
            row->set_uniqueAddressId(mail + "_");
            return row;
        };
        // A contact has no link to an account row here. Only the provider text ties it to one: it
        // holds the account's address, or "system" for an entry that belongs to no account.
        const auto contact = [&](const std::string& mail, const std::string& provider) {
            auto row = tx.insert<VKOContact>();
            row->set_mail(mail);
            row->set_uniqueContactId(mail + "_" + provider);
            row->set_provider(provider);
        };
        auto ann = add_account(tx, "ann@example.com", 0);
        auto alias = add_alias(tx, ann, "ann@work.example.net");
        auto carol = add_account(tx, "carol@example.net", 1);
        // These two rows are used by messages of both accounts. They must outlive ann, while the
        // address and message id used by her message alone must go.
        auto shared_address = address("both@example.org");
        auto shared_id = message_id("<both@example.org>");
        for (auto& owner : {ann, carol}) {
            const bool is_ann = owner == ann;
            auto& pages = is_ann ? ann_pages : carol_pages;
            auto thread = tx.insert<VKOThread>();
            thread->set_account(owner);
            auto message = tx.insert<VKOMessage>();
            message->set_account(owner);
            message->set_thread(thread);
            message->set_from(shared_address);
            message->add_to(address(is_ann ? "only-ann@example.org" : "only-carol@example.org"));
            message->add_references(shared_id);
            message->set_messageId(message_id(is_ann ? "<ann-own@x>" : "<carol-own@x>"));
            auto draft = tx.insert<VKOLocalMessage>();
            draft->set_account(owner);
            draft->set_sender(owner);
            // Ann also has a signature under her alias, so she has two signature pages and carol
            // one. With the pages of the thread, the message and the draft, that makes five for
            // ann and four for carol.
            for (auto& signer : is_ann ? std::vector<std::shared_ptr<VKOAccount>>{owner, alias}
                                       : std::vector<std::shared_ptr<VKOAccount>>{owner}) {
                auto signature = tx.insert<VKOSignature>();
                signature->set_account(signer);
                pages.push_back(root / "RenderSignature" / *signature->zguid());
            }
            pages.push_back(root / "Render" / *thread->zguid());
            pages.push_back(root / "Render" / *message->zguid());
            pages.push_back(root / "RenderComposer" / *draft->zguid());
            contact(is_ann ? "friend@example.org" : "pal@example.org", *owner->mail());
        }
        contact("book@example.org", "system");
    });
    // The pages are made on disk before the removal; without them the check that ann's are gone
    // would pass for nothing.
    for (const auto& page : ann_pages) std::filesystem::create_directories(page);
    for (const auto& page : carol_pages) std::filesystem::create_directories(page);

    auto remove = std::make_shared<VKORemoveAccountOperation>();
    remove->account = row("ann@example.com");
    remove->xaccount_protocol = manager;
    run(remove);
    EXPECT_FALSE(remove->error());
    config.app_html_composer_path.reset();
    config.app_html_signature_path.reset();

    // The loop over ann's pages includes the alias's signature page, so signatures have to be
    // collected from the aliases as well.
    for (const auto& page : ann_pages) EXPECT_FALSE(std::filesystem::exists(page)) << page;
    for (const auto& page : carol_pages) EXPECT_TRUE(std::filesystem::exists(page)) << page;
    write([&](transaction& tx) {
        std::set<std::string> ids, mails, contacts;
        for (auto& row : tx.fetch<VKOMessageId>()) ids.insert(row->messageId().value_or(""));
        for (auto& row : tx.fetch<VKOAddress>()) mails.insert(row->mail().value_or(""));
        for (auto& row : tx.fetch<VKOContact>()) contacts.insert(row->mail().value_or(""));
        // What is left is what carol's message still refers to: the shared id and her own. The
        // same holds for the addresses, and the "system" contact stays too.
        EXPECT_EQ(ids, (std::set<std::string>{"<both@example.org>", "<carol-own@x>"}));
        EXPECT_EQ(mails, (std::set<std::string>{"both@example.org", "only-carol@example.org"}));
        EXPECT_EQ(contacts, (std::set<std::string>{"pal@example.org", "book@example.org"}));
        // Of three signatures only carol's remains, and of two threads only hers.
        EXPECT_EQ(tx.count<VKOSignature>(), 1);
        EXPECT_EQ(tx.count<VKOThread>(), 1);
    });
}

TEST_F(AccountOperationsTest, RemovingTheSecondOfThreeRenumbersTheRest) {
    write([&](transaction& tx) {
        add_account(tx, "a@example.com", 0);
        add_account(tx, "b@example.com", 1);
        add_account(tx, "c@example.com", 2);
    });
    auto remove = std::make_shared<VKORemoveAccountOperation>();
    remove->account = row("b@example.com");
    remove->xaccount_protocol = manager;
    run(remove);
    // Only the row behind the gap moves: c goes from 2 to 1, while a keeps 0 and "All" keeps -1.
    EXPECT_EQ(orders(), (std::vector<std::pair<std::string, int>>{
                            {"All", -1}, {"a@example.com", 0}, {"c@example.com", 1}}));
    EXPECT_EQ(state_of("All"), 1) << "two enabled accounts remain";
}

// The settings that remember an address or an account forget the removed
// account's (its own address or an alias's, in any case, or its identifier):
// cleared, back to their default, or the remaining account the selection
// moved to. Another account's stay. Every key of both stores is read back,
// not a list of known ones.
TEST_F(AccountOperationsTest, RemovalLeavesNoSettingThatNamesTheAccount) {
    // A null address stands for the account's identifier, which is known only once the account has
    // been added.
    struct remembered {
        const char* name;
        const char* address;  // what every setting is given
        bool kept;
    };
    const remembered rows[] = {
        {"its own address", "ann@example.com", false},
        {"an alias, in capitals", " ANN@Work.example.net", false},
        {"its identifier", nullptr, false},
        {"another account's", "carol@example.net", true},
    };
    // Each chooser the user sets, as the panes and the composer store them.
    const char* preference_keys[] = {"pref_default_sender", "pref_global_reply",
                                     "pref_last_sender"};
    // These keys live in the user defaults, the three above in the preferences. The removal has to
    // clean both stores.
    const char* default_keys[] = {"last_email", "pref_choose_account_key",
                                  "pref_signature_account_key", "pref_organize_account_key"};
    auto& defaults = platform::user_defaults::shared();
    auto& preferences = VKOPreferenceData::shared();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string ann_id;
        write([&](transaction& tx) {
            // Carol stays in the store from row to row, while ann is removed in each one and added
            // again here, with a new identifier and a new alias.
            for (auto& mail : {"ann@example.com", "carol@example.net"})
                if (!tx.fetch_one<VKOAccount>(key("mail") == std::string(mail)))
                    add_account(tx, mail, mail[0] == 'a' ? 0 : 1);
            auto ann = tx.fetch_one<VKOAccount>(key("mail") == "ann@example.com");
            add_alias(tx, ann, "ann@work.example.net");
            ann_id = ann->zguid().value_or("");
        });
        ASSERT_FALSE(ann_id.empty());
        const std::string value = r.address ? r.address : ann_id;
        for (auto* k : preference_keys) preferences.set(k, value);
        for (auto* k : default_keys) defaults.set_string(k, value);
        // Completes pending preference writes before the values are read back; the same is done
        // after the removal.
        preferences.finish_pending();
        // What names the account, read from every key of both stores.
        const auto naming = [&] {
            // Collects the keys whose text equals the value just stored. It runs before and after
            // the removal, and the two sets are compared.
            std::set<std::string> out;
            for (const auto& k : preferences.keys())
                if (preferences.get_string(k) == value) out.insert(k);
            for (const auto& k : defaults.keys())
                if (defaults.text(k) == value) out.insert(k);
            return out;
        };
        const auto before = naming();
        // Three preferences and four defaults make seven. The count shows that listing the keys
        // really finds them and that no other setting held the value by chance, without which an
        // empty set afterwards would prove little.
        ASSERT_EQ(before.size(), std::size(preference_keys) + std::size(default_keys));

        auto remove = std::make_shared<VKORemoveAccountOperation>();
        remove->account = row("ann@example.com");
        remove->xaccount_protocol = manager;
        run(remove);
        EXPECT_FALSE(remove->error());
        preferences.finish_pending();
        // Removing ann must leave carol's address in the same seven settings.
        if (r.kept) {
            EXPECT_EQ(naming(), before);
            continue;
        }
        EXPECT_EQ(naming(), std::set<std::string>{});
        // Searching for the stored value alone would miss a setting that was changed to another
        // name of the account, such as the alias replaced by the account's own address.
        for (const auto& k : preferences.keys())
            EXPECT_NE(preferences.get_string(k).value_or(""), "ann@example.com") << k;
        for (const auto& k : defaults.keys()) {
            // The search for "ann@" catches the address and the alias, also inside a longer text.
            // The identifier is compared as a whole.
            const auto text = defaults.text(k).value_or("");
            EXPECT_TRUE(text.find("ann@") == std::string::npos && text != ann_id) << k;
        }
        // The choosers show "Selected Account" again.
        EXPECT_EQ(preferences.get_string("pref_default_sender"), "pref_selected_accont");
        EXPECT_EQ(preferences.get_string("pref_global_reply"), "pref_selected_accont");
        // Both outcomes are allowed: the setting is gone, or it names the account that the
        // selection moved to.
        EXPECT_EQ(defaults.string("last_email").value_or("carol@example.net"),
                  "carol@example.net");
    }
}

TEST_F(AccountOperationsTest, EnablingFollowsToAliasesAndTheEntry) {
    write([&](transaction& tx) {
        auto a = add_account(tx, "ann@example.com", 0);
        add_alias(tx, a, "one@example.com");
        add_alias(tx, a, "two@example.com");
        add_account(tx, "carol@example.net", 1);
    });
    struct step {
        account_state state;
        int entry;
    };
    // The steps build on each other. Disabling ann leaves one enabled account, so the entry goes
    // to 0; enabling her again makes two and brings it back to 1.
    for (auto [state, entry] :
         {step{account_state::disabled, 0}, step{account_state::enabled, 1}}) {
        auto op = std::make_shared<VKOEnableAccountOperation>();
        op->account = row("ann@example.com");
        op->account_statex = state;
        op->xaccount_protocol = manager;
        run(op);
        EXPECT_FALSE(op->error());
        // The operation is given only the main account, yet both alias rows must end in the same
        // state, while carol's stays as it was.
        for (auto mail : {"ann@example.com", "one@example.com", "two@example.com"})
            EXPECT_EQ(state_of(mail), raw_value(state)) << mail;
        EXPECT_EQ(state_of("carol@example.net"), 1);
        EXPECT_EQ(state_of("All"), entry);
    }

    // Without account_statex the operation must fail with missing_account_state rather than assume
    // a state.
    auto no_state = std::make_shared<VKOEnableAccountOperation>();
    no_state->account = row("ann@example.com");
    no_state->xaccount_protocol = manager;
    run(no_state);
    ASSERT_TRUE(no_state->error());
    EXPECT_TRUE(no_state->error()->is(data_error::missing_account_state));
}

TEST_F(AccountOperationsTest, RenameAndPictureChanges) {
    // Three arbitrary bytes serve as the old picture, so the test can see whether it was kept.
    write([&](transaction& tx) { add_account(tx, "ann@example.com")->set_imageData({{1, 2, 3}}); });
    // A picture in another format than PNG: a small BMP.
    platform::entity::blob bmp{'B', 'M', 58, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0, 40, 0, 0,   0, 1, 0,
                               0,   0,   1,  0, 0, 0, 1, 0, 24, 0, 0,  0, 0, 0, 4,  0, 0,   0, 0, 0,
                               0,   0,   0,  0, 0, 0, 0, 0, 0,  0, 0,  0, 0, 0, 0,  0, 255, 0};
    // An empty image or name means "leave it as it is". want_name is the name after the step, and
    // png tells whether the picture should have been replaced.
    struct step {
        std::optional<platform::entity::blob> image;
        std::optional<std::string> name;
        std::string want_name;
        bool png;
    };
    // The steps run on the same row, so the third still finds the name set by the second. Bytes
    // that are no picture cause no error: the name changes and the old picture stays. The BMP is
    // accepted and stored as PNG.
    std::vector<step> steps{
        {std::nullopt, "Ann", "Ann", false},
        {platform::entity::blob{'n', 'o', 't'}, "Ann E.", "Ann E.", false},
        {bmp, std::nullopt, "Ann E.", true},
    };
    for (auto& s : steps) {
        auto op = std::make_shared<VKOUpdateAccountDataOperation>();
        op->bag = std::make_shared<VKOAccountDetailUpdate>(
            VKOAccountDetailUpdate{s.image, s.name, row("ann@example.com")});
        run(op);
        EXPECT_FALSE(op->error());
        auto stored = row("ann@example.com");
        EXPECT_EQ(stored->name(), s.want_name);
        auto data = stored->imageData().value_or(platform::entity::blob{});
        if (s.png) {
            // A PNG file starts with an eight-byte signature whose second to fourth bytes spell
            // "PNG". The size is asserted first so the iterators stay within the data.
            ASSERT_GE(data.size(), 8u);
            EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 4), "PNG");
        } else {
            EXPECT_EQ(data, (platform::entity::blob{1, 2, 3}));
        }
    }
    // An update without an account ends with missing_account.
    auto missing = std::make_shared<VKOUpdateAccountDataOperation>();
    missing->bag = std::make_shared<VKOAccountDetailUpdate>();
    run(missing);
    ASSERT_TRUE(missing->error());
    EXPECT_TRUE(missing->error()->is(data_error::missing_account));
}

TEST_F(AccountOperationsTest, ReorderAndEnabledSnapshots) {
    // The starting orders have a duplicate (5 and 5) and gaps, so the expected 0 to 3 can come
    // only from the list handed to the operation.
    write([&](transaction& tx) {
        add_account(tx, "a@example.com", 5);
        add_account(tx, "b@example.com", 5);
        auto c = add_account(tx, "c@example.com", 9);
        add_alias(tx, c, "c2@example.com");
        add_account(tx, "d@example.com", 7, false);
    });
    auto reorder = std::make_shared<VKOReorderAccountDataOperation>();
    // "All" stands in the middle of the list but keeps -1 and uses up no number: b, the fourth
    // item, gets order 2 and not 3.
    reorder->accounts = {row("c@example.com"), row("a@example.com"), row("All"),
                         row("b@example.com"), row("d@example.com")};
    run(reorder);
    EXPECT_EQ(orders(), (std::vector<std::pair<std::string, int>>{{"All", -1},
                                                                  {"c@example.com", 0},
                                                                  {"a@example.com", 1},
                                                                  {"b@example.com", 2},
                                                                  {"d@example.com", 3}}));

    auto shadows = std::make_shared<VKOGmailAccountsShadowDataOperation>();
    run(shadows);
    std::vector<std::string> mails;
    auto result = shadows->typed_result();
    ASSERT_TRUE(result);
    // The snapshots follow the new order and cover enabled accounts only, so d is missing, and
    // neither the alias nor the "All" entry is among them.
    for (auto& s : *result) mails.push_back(s->mail);
    EXPECT_EQ(mails, (std::vector<std::string>{"c@example.com", "a@example.com", "b@example.com"}));
}

TEST_F(AccountOperationsTest, PushStepsGetAFreshSnapshotWithTheState) {
    write([&](transaction& tx) { add_account(tx, "ann@example.com"); });
    std::vector<std::pair<std::string, push_condition>> seen;
    // Replaces the push step with one that does nothing and records the snapshot's address and
    // state at the moment the step is asked for.
    VKOAccountServices::set_push_account_factory([&](std::shared_ptr<VKOAccountShadow> shadow) {
        seen.emplace_back(shadow->mail, shadow->push_state);
        auto op = std::make_shared<VKODataOperation<std::monostate>>();
        op->data_block = [](transaction&) { return std::monostate{}; };
        return op;
    });
    std::promise<std::optional<VKOError>> done;
    manager->set_push_state(row("ann@example.com"), push_condition::p_add,
                            [&](std::optional<VKOError> e) { done.set_value(e); });
    // Blocks this thread until the callback has run, and the main loop does not turn meanwhile.
    // The callback therefore has to arrive on another thread or before set_push_state returns.
    EXPECT_FALSE(done.get_future().get());
    // The removal asks for a push step by itself, with p_remove. Its snapshot still carries the
    // address of the account that is going away.
    auto remove = std::make_shared<VKORemoveAccountOperation>();
    remove->account = row("ann@example.com");
    remove->xaccount_protocol = manager;
    run(remove);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, push_condition>>{
                        {"ann@example.com", push_condition::p_add},
                        {"ann@example.com", push_condition::p_remove}}));
}

}  // namespace
