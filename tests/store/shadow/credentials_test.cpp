/*
 * Tests where an account's refresh token and token data are kept and who gets to see them. The
 * setters of the account row hand them to the credential store under the account's zguid, and a
 * VKOAccountShadow gives them back from there, or from the row itself for older data. The tests
 * change rows inside the fixture's write(), then look at the `credentials` store, the disk or the
 * log. Deleting an account and logging snapshots are covered too: the first must take the
 * credentials along, the second must not reveal them.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "store/path_utility.h"
#include "store/shadow/action_shadow.h"
#include "tests/store/shadow/store_fixture.h"

using platform::entity::transaction;

namespace {

// Both values contain TOKEN-SENTINEL, so the log test can look for one substring and find either
// token. token_data() is built from kAccess and is covered by the same search.
const std::string kRefresh = "1//0refresh-TOKEN-SENTINEL";
const std::string kAccess = "ya29.access-TOKEN-SENTINEL";

// Stands for the archived authorization session (binary, with zero bytes).
platform::entity::blob token_data() {
    platform::entity::blob data(kAccess.begin(), kAccess.end());
    // A zero byte in front would end a C string at once, and 0xff cannot occur in UTF-8 text. A
    // store that handled the data as text would therefore not return an equal blob.
    data.insert(data.begin(), {0x00, 0xff});
    return data;
}

// A credential store on a desktop whose Secret Service does not answer.
class unreachable_store : public platform::credential_store {
  public:
    std::optional<platform::account_credentials> read(std::string_view) override { fail(); }
    void write(std::string_view, const platform::account_credentials&) override { fail(); }
    void remove(std::string_view) override { fail(); }

  private:
    // Marked noreturn so that read(), which has a return type, may end in this call without a
    // return statement.
    [[noreturn]] static void fail() {
        throw platform::credential_store_error("Secret Service: cannot read: not running");
    }
};

using kova_test::StoreFixture;
using CredentialTest = StoreFixture;

TEST_F(CredentialTest, AccountCredentialsLiveInTheCredentialStoreItemOfTheAccount) {
    // Declared outside the block because the store is asked for this key after the transaction has
    // ended.
    std::string zguid;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("a@example.com");
        a->set_tokenRefresh(kRefresh);
        a->set_tokenData(token_data());
        zguid = a->zguid().value();
    });
    // Asks the store itself, not a snapshot, so the check shows where the setters put the values.
    auto item = credentials->read(zguid);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->token_refresh, kRefresh);
    EXPECT_EQ(item->token_data, token_data());

    // The second half goes the other way: the row is fetched in a new transaction and the snapshot
    // has to find the same values through it.
    write([&](transaction& tx) {
        auto a = tx.fetch<VKOAccount>().at(0);
        VKOAccountShadow shadow(a);
        EXPECT_EQ(shadow.tokenData(), token_data());
        EXPECT_EQ(shadow.token_refresh(), kRefresh);
    });
}

// A store written before the credential store keeps the tokens in the row.
TEST_F(CredentialTest, CredentialsOfAnEarlierStoreAreStillRead) {
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        // set_raw addresses the attribute by name. The typed setter would not do here, since it
        // fills the credential store and the row would not look like an older one.
        a->set_raw("tokenRefresh", kRefresh);
        a->set_raw("tokenData", token_data());
        VKOAccountShadow shadow(a);
        EXPECT_EQ(shadow.token_refresh(), kRefresh);
        EXPECT_EQ(shadow.tokenData(), token_data());
    });
}

TEST_F(CredentialTest, AnAccountWithoutCredentialsHasEmptyOnes) {
    write([&](transaction& tx) {
        VKOAccountShadow shadow(tx.insert<VKOAccount>());
        EXPECT_TRUE(shadow.tokenData().empty());
        EXPECT_EQ(shadow.token_refresh(), "");
    });
}

// Snapshots are taken for much more than requests: an unreachable keyring
// fails only the reading of the credentials, with its reason.
TEST_F(CredentialTest, UnreachableCredentialStoreFailsOnlyTheCredentialRead) {
    // Outlives the block, so the credentials can be read after the snapshot was taken.
    std::shared_ptr<VKOAccountShadow> shadow;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("a@example.com");
        // Replaced before the snapshots are built: a constructor that touched the credentials
        // would throw inside write() and the test would fail there.
        platform::set_current_credential_store(std::make_shared<unreachable_store>());
        auto t = tx.insert<VKOThread>();
        t->set_gmailThreadId("t1");
        t->set_account(a);
        // The thread snapshot is a temporary; the shared pointer copied here keeps its account
        // snapshot alive.
        shadow = VKOThreadShadow(t).account_shadow;
    });
    try {
        shadow->tokenData();
        ADD_FAILURE() << "credentials read from an unreachable store";
    } catch (const VKOError& e) {
        // The error arrives as a VKOError, and the words thrown by the store have to survive in
        // its description.
        EXPECT_NE(e.localized_description().find("Secret Service"), std::string::npos);
    }
}

TEST_F(CredentialTest, DeletingAnAccountRemovesItsFolderAndCredentials) {
    std::string zguid;
    std::filesystem::path folder;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("a@example.com");
        a->set_tokenData(token_data());
        // The zguid and the folder are noted now because the row that leads to them is gone later.
        zguid = a->zguid().value();
        folder = VKOPathUtility::create_account_folder(*a);
    });
    // Without these two preconditions the checks after the removal would also pass for a folder or
    // an item that had not been created.
    ASSERT_TRUE(std::filesystem::exists(folder));
    ASSERT_TRUE(credentials->read(zguid));
    // Nothing but the row is removed explicitly; folder and credentials have to follow from that.
    write([&](transaction& tx) { tx.remove(tx.fetch<VKOAccount>().at(0)); });
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(credentials->read(zguid), std::nullopt);
}

// Descriptions name rows by identifiers: written to the log, they carry no token.
TEST_F(CredentialTest, SnapshotDescriptionsInTheLogCarryNoToken) {
    // The shared logger outlives the test: so do what it writes to.
    static platform::user_defaults defaults(root / "defaults.json");
    static std::ostringstream system_log;
    VKOLogger::options options;
    options.defaults = &defaults;
    options.log_folder = root / "Logs";
    // Collects in memory what goes to the system log, so that its text can be searched as well.
    options.system_log = std::make_shared<spdlog::sinks::ostream_sink_mt>(system_log);
    VKOLogger::shared().setup(VKOEnvironment::dev, options);

    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail("a@example.com");
        a->set_tokenRefresh(kRefresh);
        a->set_tokenData(token_data());
        auto t = tx.insert<VKOThread>();
        t->set_gmailThreadId("t1");
        t->set_account(a);
        auto m = tx.insert<VKOMessage>();
        m->set_gmailMessageId("m1");
        m->set_account(a);
        m->set_thread(t);
        auto act = tx.insert<VKOAction>();
        act->set_action_account(a);
        act->add_action_messages(m);

        // One action snapshot gives access to the four descriptions tested: its own, and those of
        // its account, its message and the message's thread.
        VKOActionShadow action(act);
        // A snapshot that has read its credentials still describes itself by identifiers.
        ASSERT_EQ(action.account_shadow->token_refresh(), kRefresh);
        for (const std::string& text : {action.description(), action.account_shadow->description(),
                                        action.messages_shadow.at(0)->description(),
                                        action.messages_shadow.at(0)->thread->description()}) {
            EXPECT_NE(text.find("Shadow"), std::string::npos) << text;
            log_error(text);
        }
    });
    // Lines still in a buffer would be missing from the files, and the search for a token would
    // then pass without having seen them.
    VKOLogger::shared().flush();
    std::string logged;
    for (const auto& file : VKOLogger::shared().fileLogger()->log_files()) {
        logged += platform::read_file(file);
    }
    // These two finds prove that the descriptions reached the files, which gives the missing token
    // its meaning.
    EXPECT_NE(logged.find("VKOActionShadow"), std::string::npos);
    EXPECT_NE(logged.find("a@example.com"), std::string::npos);
    EXPECT_EQ(logged.find("TOKEN-SENTINEL"), std::string::npos) << logged;
    EXPECT_EQ(system_log.str().find("TOKEN-SENTINEL"), std::string::npos);
}

}  // namespace
