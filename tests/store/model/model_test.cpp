/*
 * Exercises the entity model against real SQLite files: what insert and save fill in, how
 * relationships and deletes spread, how raw values become enums, and how stores are set up and
 * migrated. Data is touched inside write transactions, and many tests write in one and read in a
 * later one so that saved values are checked and not only pending ones. The frozen stores are
 * copied before they are opened, because the tests write to them. Three of those tests also close
 * and reopen the copy to prove that newly written values survive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "store/model/model.h"
#include "store/model/store_hooks.h"
#include "store/pending_actions.h"
#include "store/setup/store_setup.h"
#include "tests/support/test_env.h"

using namespace platform::entity;

namespace {

// Opens or creates the store with migration allowed, which is what lets the frozen older files
// open under the present model. The stack is not installed as the default, so the caller must keep
// the returned pointer and work through it.
std::shared_ptr<stack> open_store(const std::filesystem::path& file) {
    auto s = std::make_shared<stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(file, std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    return s;
}

// A copy of a frozen store of the fixtures folder, in its own folder.
std::filesystem::path fixture_copy(const std::string& name, const std::string& folder) {
    auto source = std::filesystem::path(KOVA_SOURCE_DIR) / "tests/store/fixtures" / name;
    // The file name is the same for every fixture, so each test must pass its own folder name or
    // it would overwrite another test's copy.
    auto copy = kova_test::test_root() / folder / "KovaOSX.sqlite";
    std::filesystem::create_directories(copy.parent_path());
    // Without overwrite_existing, copy_file reports an error when an earlier run left a copy
    // behind. With it, the test starts again from the frozen file.
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = kova_test::test_root() / ("model_" + std::to_string(++n));
        std::filesystem::create_directories(dir);
        s = open_store(dir / "KovaOSX.sqlite");
    }
    // The hooks are static and outlive the test. One test installs lambdas that refer to its local
    // vectors, so leaving them in place would let a later delete write into destroyed objects.
    void TearDown() override {
        VKOStoreHooks::set_account_folder_remover({});
        VKOStoreHooks::set_message_folder_remover({});
    }
    // Returns only after the body has run, so bodies may capture the test's locals by reference
    // and the next write sees the result of this one.
    void write(std::function<void(transaction&)> body) {
        s->perform_write_and_wait(std::move(body));
    }
    static inline int n = 0;
    std::filesystem::path dir;
    std::shared_ptr<stack> s;
};

TEST_F(ModelTest, InsertGivesZguidAndDates) {
    std::string a, b;
    write([&](transaction& tx) {
        auto before = std::chrono::system_clock::now();
        auto f1 = tx.insert<VKOFolder>();
        auto f2 = tx.insert<VKOFolder>();
        // A failed ASSERT returns from the lambda and not from the test, so code after the write
        // still runs. It protects the dereferences just below.
        ASSERT_TRUE(f1->zguid() && f2->zguid());
        a = *f1->zguid();
        b = *f2->zguid();
        EXPECT_EQ(a.size(), 36u);
        // Upper-casing leaves digits and hyphens alone, so the string equals its upper-cased copy
        // only if it holds no lower-case letter: "A1" passes, "a1" fails.
        EXPECT_EQ(a, [&] {
            std::string u = a;
            for (auto& c : u) c = static_cast<char>(toupper(c));
            return u;
        }());
        EXPECT_NE(a, b);
        ASSERT_TRUE(f1->createDate() && f1->updateDate());
        // The slack of one microsecond allows for a date rounded down slightly below the clock
        // reading taken before the insert.
        EXPECT_GE(*f1->createDate(), before - std::chrono::microseconds(1));
        EXPECT_EQ(f1->folderType(), 0);  // every integer reads 0 until written
        auto action = tx.insert<VKOAction>();
        EXPECT_TRUE(action->date() && action->createDate() && action->updateDate() &&
                    action->zguid());
    });
}

TEST_F(ModelTest, SaveMovesUpdateDateUnlessSetExplicitly) {
    // Far in the past, so it cannot be confused with a date stamped by the save.
    const auto explicit_date =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
    // Row ids are carried from one transaction to the next, and each transaction looks up its own
    // objects from them.
    std::int64_t moved_id = 0, kept_id = 0;
    std::optional<date> first_update;
    write([&](transaction& tx) {
        // The id is read before the transaction is saved and used afterwards, so the test relies
        // on insert giving a final id at once.
        moved_id = tx.insert<VKOThread>()->row_id();
        kept_id = tx.insert<VKOThread>()->row_id();
    });
    write([&](transaction& tx) {
        auto t = std::static_pointer_cast<VKOThread>(
            tx.object_with_id(VKOThread::entity_description(), moved_id));
        first_update = t->updateDate();
    });
    // Makes sure the clock has moved on. Two saves within one clock tick could stamp equal dates
    // and fail the strict comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    write([&](transaction& tx) {
        auto& e = VKOThread::entity_description();
        auto moved = std::static_pointer_cast<VKOThread>(tx.object_with_id(e, moved_id));
        moved->set_temp(1);
        // Both threads get the same change, so the explicit date is the only difference between
        // them. It is set last, and the save must leave it alone even though the row is otherwise
        // modified.
        auto kept = std::static_pointer_cast<VKOThread>(tx.object_with_id(e, kept_id));
        kept->set_temp(1);
        kept->set_updateDate(explicit_date);
    });
    write([&](transaction& tx) {
        auto& e = VKOThread::entity_description();
        auto moved = std::static_pointer_cast<VKOThread>(tx.object_with_id(e, moved_id));
        auto kept = std::static_pointer_cast<VKOThread>(tx.object_with_id(e, kept_id));
        EXPECT_GT(*moved->updateDate(), *first_update);
        EXPECT_EQ(kept->updateDate(), explicit_date);
    });
}

TEST_F(ModelTest, InverseIsSeenInTheSameTransaction) {
    write([](transaction& tx) {
        auto thread = tx.insert<VKOThread>();
        auto message = tx.insert<VKOMessage>();
        auto folder = tx.insert<VKOFolder>();
        // Only the message side is set here. The thread and the folder must show the message at
        // once, before any save, so code later in the same transaction can rely on either side.
        message->set_thread(thread);
        message->add_folders(folder);
        ASSERT_EQ(thread->messages().size(), 1u);
        EXPECT_EQ(thread->messages()[0], message);
        EXPECT_EQ(folder->messages()[0], message);
        auto undo = tx.insert<VKOAction>();
        auto action = tx.insert<VKOAction>();
        // The same rule for a link to a single object: it is set on the undo action and read back
        // from the original one.
        undo->set_original_undo_action(action);
        EXPECT_EQ(action->undo_action(), undo);
    });
}

TEST_F(ModelTest, AccountFetchReturnsAliases) {
    write([](transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail("owner@example.com");
        auto alias = tx.insert<VKOAlias>();
        alias->set_mail("alias@example.com");
        // The flag is set by hand because integers read 0 until written; being a VKOAlias does not
        // set it here.
        alias->set_alias(1);
        alias->set_account(account);
        EXPECT_EQ(account->aliases().size(), 1u);
    });
    write([](transaction& tx) {
        auto all = tx.fetch<VKOAccount>({}, {{"mail"}});
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]->entity().name(), "VKOAlias");
        EXPECT_NE(std::dynamic_pointer_cast<VKOAlias>(all[0]), nullptr);
        // Code that wants real accounts only has to filter on the flag: two rows match the entity,
        // one has alias 0.
        EXPECT_EQ(tx.count<VKOAccount>(key("alias") == 0), 1);
    });
}

TEST_F(ModelTest, AccountDeleteTakesItsRowsAndFolderOnDisk) {
    std::vector<std::string> removed_accounts;
    std::vector<std::string> removed_messages;
    VKOStoreHooks::set_account_folder_remover(
        [&](const std::string& z) { removed_accounts.push_back(z); });
    // Only the message argument is recorded. The test checks how many messages were reported, not
    // their account or the local flag.
    VKOStoreHooks::set_message_folder_remover([&](const std::string& a, const std::string& m,
                                                  bool local) { removed_messages.push_back(m); });
    std::string zguid;
    write([&](transaction& tx) {
        // Builds the same set of rows twice. The first set is deleted through its account and the
        // second is the control, so a count of 1 afterwards shows both that the delete reached its
        // own row and that it spared the other.
        for (int k = 0; k < 2; ++k) {
            auto account = tx.insert<VKOAccount>();
            if (k == 0) zguid = *account->zguid();
            account->set_mail(k == 0 ? "gone@example.com" : "stays@example.com");
            auto folder = tx.insert<VKOFolder>();
            folder->set_account(account);
            auto thread = tx.insert<VKOThread>();
            thread->set_account(account);
            auto message = tx.insert<VKOMessage>();
            message->set_account(account);
            message->set_thread(thread);
            message->add_folders(folder);
            auto attachment = tx.insert<VKOAttachment>();
            attachment->set_message(message);
            // This row hangs on three objects that all go with the account. It must vanish itself
            // and not stay behind with an empty thread link, which is checked separately below.
            auto sort = tx.insert<VKOThreadSort>();
            sort->set_thread(thread);
            sort->set_folder(folder);
            sort->set_message(message);
            auto alias = tx.insert<VKOAlias>();
            alias->set_account(account);
            tx.insert<VKOSignature>()->set_account(account);
            auto group = tx.insert<VKOAction>();
            group->set_action_account(account);
            // Has no account of its own, only a parent, so it can be removed only by way of the
            // group. Four actions are created in all, and two must remain.
            auto sub = tx.insert<VKOAction>();
            sub->set_parent_action(group);
            tx.insert<VKOAddress>()->add_messageTo(message);
        }
    });
    write([&](transaction& tx) {
        tx.remove(tx.fetch_one<VKOAccount>(key("mail") == "gone@example.com"));
    });
    ASSERT_EQ(removed_accounts.size(), 2u);  // the account, then its alias (an account row too)
    EXPECT_EQ(removed_accounts[0], zguid);
    EXPECT_EQ(removed_messages.size(), 1u);
    write([](transaction& tx) {
        EXPECT_EQ(tx.count<VKOAccount>(), 2);  // the other account and its alias
        EXPECT_EQ(tx.count<VKOFolder>(), 1);
        EXPECT_EQ(tx.count<VKOThread>(), 1);
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
        EXPECT_EQ(tx.count<VKOAttachment>(), 1);
        EXPECT_EQ(tx.count<VKOSignature>(), 1);
        EXPECT_EQ(tx.count<VKOAction>(), 2);
        EXPECT_EQ(tx.count<VKOThreadSort>(), 1);
        EXPECT_EQ(tx.count<VKOThreadSort>(key("thread") == nullptr), 0);
        EXPECT_EQ(tx.count<VKOAddress>(), 2);  // addresses are shared, never cascaded
        // Both addresses survive, but the one whose message was deleted must have lost its link.
        // It is the single row with an empty messageTo.
        EXPECT_EQ(tx.count<VKOAddress>(key("messageTo").count() == 0), 1);
    });
}

TEST_F(ModelTest, UnknownRawValuesReadWithFallbacks) {
    write([](transaction& tx) {
        // The folder's type is never written, so it reads 0, which is not a known type and falls
        // back to generic. The draft's composerType is left at 0 in the same way and reads as
        // new_.
        auto folder = tx.insert<VKOFolder>();
        auto account = tx.insert<VKOAccount>();
        account->set_accountType(7);
        auto draft = tx.insert<VKOLocalMessage>();
        draft->set_composerStyle(5);
        auto action = tx.insert<VKOAction>();
        // Differs from a known value only by case. Matching is exact, so it reads as none and not
        // as archive.
        action->set_action_type("ACTION_ARCHIVE");
        EXPECT_EQ(stored_folder_type(folder->folderType()), folder_type::generic);
        EXPECT_EQ(stored_account_type(account->accountType()), account_type::gmail);
        EXPECT_EQ(stored_composer_type(draft->composerType()), composer_type::new_);
        EXPECT_EQ(stored_composer_style(draft->composerStyle()), composer_style::html);
        EXPECT_EQ(stored_action_type(action->action_type()), vko_action_type::none);
        // The stored_ functions take the raw value itself and give a usable default, also for a
        // negative number. The _from_raw functions tested below return empty instead, for callers
        // that must notice an unknown value.
        EXPECT_EQ(stored_push_condition(9), push_condition::p_none);
        EXPECT_EQ(stored_newsletter_condition(-1), newsletter_condition::none);
        EXPECT_EQ(stored_calendar_action(4), calendar_action::none);
    });
}

TEST(StoreEnums, RawValueTables) {
    // The numbers sit beside valid ones to catch range checks that are too wide: 49 and 51 around
    // 50, 305 after 304, 1999 and 2001 around 2000.
    for (int bad : {0, 9, 49, 51, 299, 305, 1999, 2001})
        EXPECT_FALSE(folder_type_from_raw(bad)) << bad;
    EXPECT_EQ(folder_type_from_raw(50), folder_type::all_mail);
    EXPECT_EQ(folder_type_from_raw(2000), folder_type::generic);
    EXPECT_EQ(folder_type_from_raw(304), folder_type::forums);
    EXPECT_FALSE(account_state_from_raw(3));
    EXPECT_EQ(account_state_from_raw(2), account_state::all);
    EXPECT_FALSE(composer_type_from_raw(0));
    EXPECT_FALSE(vko_action_run_state_from_raw(-1));
    EXPECT_EQ(vko_action_run_state_from_raw(2), vko_action_run_state::retryng);
    // Depends on the enumerators running from 0 to the count minus one without gaps. The round
    // trip also catches two actions sharing one string, since that string could lead back to only
    // one of them.
    for (int i = 0; i < vko_action_type_count; ++i) {
        auto t = static_cast<vko_action_type>(i);
        EXPECT_EQ(action_type_from_raw(action_type_raw_value(t)), t);
    }
    // These strings do not follow from the enumerator names: refresh_inbox_action is written as
    // "action_refresh" and act_group as "action_group". They are what the action_type column
    // holds, so renaming an enumerator must not change them.
    EXPECT_EQ(action_type_raw_value(vko_action_type::refresh_inbox_action), "action_refresh");
    EXPECT_EQ(action_type_raw_value(vko_action_type::act_group), "action_group");
    EXPECT_EQ(action_type_raw_value(vko_action_type::delete_), "action_delete");
    // Neither case nor surrounding spaces are forgiven.
    EXPECT_FALSE(action_type_from_raw("Action_archive"));
    EXPECT_FALSE(action_type_from_raw(" action_archive"));
}

// A file that cannot be opened gives an empty string and no error, so callers must check for that
// before they trust a failed search.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ModelTest, StoreFileHoldsNoToken) {
    // Distinctive strings, so finding one in the file can only mean that the token was written
    // there.
    const std::string refresh = "SENTINEL-refresh-7f3a9c";
    const std::string archived = "SENTINEL-session-51be02";
    write([&](transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail("token@example.com");
        account->set_tokenRefresh(refresh);
        account->set_tokenData(blob(archived.begin(), archived.end()));
    });
    // The accessor returns the token although the raw column is empty, so the value is kept
    // somewhere other than the row. Code that reads the column directly would find nothing.
    write([&](transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>(key("mail") == "token@example.com");
        EXPECT_EQ(account->tokenRefresh(), refresh);
        EXPECT_EQ(account->tokenData(), blob(archived.begin(), archived.end()));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(account->raw("tokenRefresh")));
    });
    auto file = s->file();
    // The store is in WAL mode and still open, so a recent commit may be only in the -wal file.
    // Searching the main file alone could miss a leaked token.
    for (auto p : {file, std::filesystem::path(file.string() + "-wal")}) {
        auto bytes = file_bytes(p);
        // Guards the two searches below, which would succeed on an empty or unreadable file
        // without proving anything.
        EXPECT_FALSE(bytes.empty()) << p;
        EXPECT_EQ(bytes.find(refresh), std::string::npos) << p;
        EXPECT_EQ(bytes.find(archived), std::string::npos) << p;
    }
}

TEST(StoreSetup, AddsTheStoreAndLogs) {
    auto folder = kova_test::test_root() / "setup_db";
    // The outcome arrives through a callback, so the test blocks on the future until it has been
    // called. A promise can be set only once, hence a new one for each call below.
    std::promise<bool> done;
    VKOStoreSetup::add_sqlite_store("KovaOSX", folder, [&](bool ok) { done.set_value(ok); });
    EXPECT_TRUE(done.get_future().get());
    EXPECT_TRUE(std::filesystem::exists(folder / "KovaOSX.sqlite"));
    // The variable hides the class name from here on. The right side still means the class,
    // because a name before :: is looked up only among types and namespaces.
    auto stack = stack::default_stack();
    ASSERT_TRUE(stack);
    // The write comes before the check so that there is a change for SQLite to put in the -wal
    // file.
    stack->perform_write_and_wait([](transaction& tx) { tx.insert<VKOSavedSearch>(); });
    EXPECT_TRUE(std::filesystem::exists(folder / "KovaOSX.sqlite-wal"));

    // With neither a name nor a folder the setup reports failure through the callback. With a
    // folder alone, as in the next call, it succeeds and names the file Kova.sqlite.
    std::promise<bool> none;
    VKOStoreSetup::add_sqlite_store(std::nullopt, std::nullopt,
                                    [&](bool ok) { none.set_value(ok); });
    EXPECT_FALSE(none.get_future().get());

    std::promise<bool> named;
    VKOStoreSetup::add_sqlite_store(std::nullopt, folder, [&](bool ok) { named.set_value(ok); });
    EXPECT_TRUE(named.get_future().get());
    EXPECT_TRUE(std::filesystem::exists(folder / "Kova.sqlite"));
    // Setup installed its stack as the shared default, which would otherwise stay in place for the
    // tests that follow.
    platform::entity::stack::set_default_stack(nullptr);
}

TEST(StoreSetup, OptionsCarryWalAndMigration) {
    // Only the options are built here and no store is added, so the paths need not exist.
    STRCustomSQLiteStore storage("/x/KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    auto o = storage.store_options();
    EXPECT_EQ(o.pragmas.at("journal_mode"), "WAL");
    EXPECT_TRUE(o.migrate_automatically && o.infer_mapping_automatically);
    // Without the flag, migration is off but the journal mode is still WAL: the two settings are
    // independent.
    STRCustomSQLiteStore plain("/x/a.sqlite", std::nullopt, {}, 0);
    EXPECT_FALSE(plain.store_options().migrate_automatically);
    EXPECT_EQ(plain.store_options().pragmas.at("journal_mode"), "WAL");
}

// A store made with the first schema, frozen: it must open with every later
// model and keep its rows.
TEST(StoreFixture, FirstSchemaStoreOpens) {
    auto copy = fixture_copy("kova_v1.sqlite", "fixture");
    auto s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>(key("mail") == "fixture@example.com");
        ASSERT_TRUE(account);
        EXPECT_EQ(account->accountState(), 1);
        auto message = tx.fetch_one<VKOMessage>();
        ASSERT_TRUE(message);
        // This id needs 61 bits, more than the 53 a double holds exactly, so a detour through
        // floating point while migrating or reading would change it.
        EXPECT_EQ(message->gmailId(), 0x18c2f0a1b2c3d4e5ULL);
        EXPECT_EQ(message->thread()->messages().size(), 1u);
        EXPECT_EQ(message->folders().size(), 1u);
        // Inserting and linking a new row shows that the migrated store can be written as well as
        // read.
        tx.insert<VKOMessage>()->set_thread(message->thread());
    });
}

// A store of the second schema with a command still waiting for its retry:
// it must open with every later model, keep the command and its targets,
// and take the record of what such a command has done already.
TEST(StoreFixture, SecondSchemaStoreKeepsAPendingFailedCommand) {
    auto copy = fixture_copy("kova_v2.sqlite", "fixture_v2");
    auto s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto row = tx.fetch_one<VKOAction>();
        ASSERT_TRUE(row);
        EXPECT_EQ(stored_action_type(row->action_type()), vko_action_type::archive);
        EXPECT_EQ(row->action_run_state(), raw_value(vko_action_run_state::failed));
        EXPECT_EQ(row->action_retry(), 1);
        // The sizes are asserted and not just expected, because calling front() on an empty vector
        // is undefined.
        ASSERT_EQ(row->action_threads().size(), 1u);
        ASSERT_EQ(row->action_folders_remove().size(), 1u);
        EXPECT_EQ(row->action_folders_remove().front()->gmailLabelId(), "INBOX");
        auto thread = row->action_threads().front();
        EXPECT_EQ(thread->gmailThreadId(), "18c2f0a1b2c3d4f0");
        // Before anything is recorded as settled, the one failed command still counts as work to
        // retry for this thread. Recording the thread below is what takes it off that list.
        EXPECT_EQ(retryable_pending_actions(*thread).size(), 1u);
        EXPECT_TRUE(row->action_settled_threads().empty());
        row->add_action_settled_threads(thread);
    });
    // The store is closed before the same file is opened again, so what the next transaction reads
    // has to come from disk.
    s->finalize();
    s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto thread = tx.fetch_one<VKOThread>(key("gmailThreadId") == "18c2f0a1b2c3d4f0");
        ASSERT_TRUE(thread);
        // The link was written from the action and is read here from the thread. With its only
        // command settled, the thread has nothing left to retry, though the command row was never
        // deleted.
        EXPECT_EQ(thread->settled_actions().size(), 1u);
        EXPECT_TRUE(retryable_pending_actions(*thread).empty());
    });
}

// A store of the third schema, whose messages kept their References only as
// a set: it must open with every later model, keep that set, and keep the
// ordered References written to its messages from then on.
TEST(StoreFixture, ThirdSchemaStoreKeepsReferencesAndTakesTheirOrder) {
    auto copy = fixture_copy("kova_v3.sqlite", "fixture_v3");
    auto s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto message = tx.fetch_one<VKOMessage>(key("gmailMessageId") == "18c2f0a1b2c3d503");
        ASSERT_TRUE(message);
        ASSERT_TRUE(message->messageId());
        EXPECT_EQ(message->messageId()->messageId(), "chain-3@out.test");
        // Collected into a set because the relationship promises no order. A row without an id
        // adds an empty string and so fails the comparison instead of being skipped.
        std::set<std::string> references;
        for (auto& row : message->references()) references.insert(row->messageId().value_or(""));
        EXPECT_EQ(references, (std::set<std::string>{"chain-2@out.test", "kickoff-1@out.test"}));
        // Migration leaves the new field empty and does not build it from the set, so readers must
        // cope with old messages that have no ordered text.
        EXPECT_FALSE(message->referencesText());
        // The order is deliberately not the sorted one: "chain-2" sorts before "kickoff-1".
        // Reading the same text after reopening shows that it was stored and not rebuilt from the
        // set.
        message->set_referencesText("kickoff-1@out.test chain-2@out.test");
    });
    s->finalize();
    s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto message = tx.fetch_one<VKOMessage>(key("gmailMessageId") == "18c2f0a1b2c3d503");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->referencesText(), "kickoff-1@out.test chain-2@out.test");
    });
}

// A store of the fourth schema: it must open with every later model, its
// account not taken as refused, and keep a sign-in refusal and a Message-ID
// shared by two stored messages once written.
TEST(StoreFixture, FourthSchemaStoreKeepsARefusalAndASharedMessageId) {
    auto copy = fixture_copy("kova_v4.sqlite", "fixture_v4");
    auto s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>(key("mail") == "fixture@example.com");
        ASSERT_TRUE(account);
        // The field is absent from the old schema and must read 0 for existing rows, since any
        // other value would mark old accounts as refused.
        EXPECT_EQ(account->signInRefused(), 0);
        account->set_signInRefused(1);
        auto message = tx.fetch_one<VKOMessage>(key("gmailMessageId") == "18c2f0a1b2c3d503");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->referencesText(), "kickoff-1@out.test chain-2@out.test");
        auto id = message->messageId();
        ASSERT_TRUE(id);
        auto other = tx.insert<VKOMessage>();
        other->set_gmailMessageId("copy-in-another-account");
        // Both messages now point to one id row. If that row could belong to only one message,
        // this call would take it from the first, which the next check rules out.
        other->set_messageId(id);
        EXPECT_EQ(message->messageId(), id) << "the first copy keeps its link";
    });
    s->finalize();
    s = open_store(copy);
    s->perform_write_and_wait([](transaction& tx) {
        EXPECT_EQ(tx.fetch_one<VKOAccount>(key("mail") == "fixture@example.com")->signInRefused(),
                  1);
        auto id = tx.fetch_one<VKOMessageId>(key("messageId") == "chain-3@out.test");
        ASSERT_TRUE(id);
        std::set<std::string> holders;
        // Reads the link from the id's side after reopening, where both messages must be present.
        for (auto& m : id->messages()) holders.insert(m->gmailMessageId().value_or(""));
        EXPECT_EQ(holders, (std::set<std::string>{"18c2f0a1b2c3d503", "copy-in-another-account"}));
    });
}

}  // namespace
