// Who signed in and the stored account, against the fake of Google.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Core/operations/chain.h"
#include "google/account_info.h"
#include "google/add_account_operation.h"
#include "platform/net/http_session.h"
#include "store/model/store_hooks.h"
#include "tests/google/accounts_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

// Adds a raw file reader to the accounts fixture, which supplies the fake server, the stores and
// the sign_in helper used by the tests here.
class AccountRecordTest : public AccountsTest {
  protected:
    // Binary mode keeps the bytes as they are on disk, so a search in a database file sees them
    // unchanged. A file that can't be opened gives an empty string, so a missing -wal file needs
    // no special case in the caller.
    std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(AccountRecordTest, SignInStoresTheAccountWithItsSessionOnlyInTheCredentialStore) {
    auto store = sign_in(signed_in("ann@example.com"));
    ASSERT_FALSE(store->error()) << store->error()->localized_description();
    auto shadow = *store->typed_result();
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->mail, "ann@example.com");

    // A failed ASSERT inside this lambda leaves the lambda, not the test, so the checks after
    // write() still run.
    write([&](transaction& tx) {
        auto rows = tx.fetch<VKOAccount>();
        ASSERT_EQ(rows.size(), 1u);
        auto& row = rows[0];
        EXPECT_EQ(row->name(), "Ann Example");
        EXPECT_EQ(row->accountType(), 2);
        EXPECT_EQ(row->accountState(), 1);
        EXPECT_EQ(row->userId(), "id-ann@example.com");
        EXPECT_EQ(row->imageData(),
                  platform::entity::blob(fake.state().info("ann@example.com").picture.begin(),
                                         fake.state().info("ann@example.com").picture.end()));
    });
    // The account's zguid ties the pieces together: it keys the credential item here and picks the
    // account's folder further down.
    auto item = credentials->read(shadow->zguid);
    ASSERT_TRUE(item);
    auto session = platform::google::unarchive_authorization(item->token_data);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user_email, "ann@example.com");
    EXPECT_EQ(session->access_token, access_token);
    EXPECT_EQ(item->token_refresh, "1//refresh-ann@example.com");

    auto folder = folder_of(shadow->zguid);
    EXPECT_EQ(file_text(folder / "aainfo.txt"), "account: ann@example.com");
    EXPECT_TRUE(std::filesystem::exists(folder / "AIcon" / "icon.png"));

    // The database files are read after finalize(). Both names are searched because SQLite in
    // write-ahead mode can hold committed pages in the -wal file before they reach the main one.
    data->finalize();
    for (auto suffix : {"", "-wal"}) {
        auto bytes = file_text(root / (std::string("KovaOSX.sqlite") + suffix));
        EXPECT_EQ(bytes.find(access_token), std::string::npos) << suffix;
        EXPECT_EQ(bytes.find("1//refresh-ann"), std::string::npos) << suffix;
    }
}

// A keyring whose writes wait until the test lets them through, as a
// locked collection waits on its unlock dialog (or a daemon that hangs does).
class held_keyring final : public platform::credential_store {
  public:
    held_keyring(std::shared_ptr<platform::credential_store> kept, bool prompting)
        : kept_(std::move(kept)), prompting_(prompting) {}

    std::optional<platform::account_credentials> read(std::string_view zguid) override {
        return kept_->read(zguid);
    }
    // Blocks until release() is called. The wait gives up the mutex, so waiting() and
    // prompt_open() can still answer from other threads. The predicate covers a release that came
    // first, and since released_ is never reset, later writes pass straight through.
    void write(std::string_view zguid, const platform::account_credentials& item) override {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        wake_.wait(lock, [&] { return released_; });
        waiting_ = false;
        kept_->write(zguid, item);
    }
    void remove(std::string_view zguid) override { kept_->remove(zguid); }
    // Counts the call whatever the answer, so a test can tell that the limit ran out and the
    // prompt was asked after. The answer is true only while a write is held and the keyring was
    // built as prompting.
    bool prompt_open() const override {
        std::lock_guard lock(mutex_);
        ++asked_;
        return prompting_ && waiting_;
    }

    // True from the moment a write reaches the hold until it wakes after the release.
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Sets the flag under the mutex, so a writer that is between testing the predicate and going
    // to sleep can't miss the wake-up.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

  private:
    std::shared_ptr<platform::credential_store> kept_;
    bool prompting_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;
    bool released_ = false;
    mutable int asked_ = 0;
};

// The keyring's answer comes after the wait limit: an open prompt is waited
// for and the account added; a keyring that showed none fails the add, and
// the grant it writes afterwards is removed with the account.
TEST_F(AccountRecordTest, AKeyringAnsweringLateKeepsTheAccountOnlyWhenItsPromptWasOpen) {
    // The prompting flag is also the expected outcome: true means no error, a stored credential
    // and an account; false means the opposite of all three.
    const struct {
        const char* name;
        bool prompting;
    } cases[] = {{"an unlock prompt answered late", true}, {"a keyring that hangs", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases sign in the same address, and a leftover account with that mail would make
        // the second sign-in fail as a duplicate.
        write([](transaction& tx) {
            for (auto& row : tx.fetch<VKOAccount>()) tx.remove(row);
        });
        // The wrapper forwards to the fixture's credentials, so reading those directly later shows
        // what really got through the hold.
        auto keyring = std::make_shared<held_keyring>(credentials, c.prompting);
        platform::set_current_credential_store(keyring);
        // Keyring calls off the caller's thread, as the program makes them.
        install_store_hooks({});
        // Signing in succeeds while the keyring write is still held; the wait for that write
        // belongs to the keep-grant step below.
        auto store = sign_in(signed_in("ann@example.com"));
        ASSERT_FALSE(store->error()) << store->error()->localized_description();
        auto shadow = *store->typed_result();
        // Makes sure the write is held before the keep step starts, or its limit would not be
        // measured against a blocked keyring.
        ASSERT_TRUE(run_until([&] { return keyring->waiting(); }));

        auto keep = std::make_shared<VKOAddAccountKeepGrantOperation>();
        keep->account_shadow = shadow;
        // Kept short so that the limit runs out while the write is still held.
        keep->wait_limit = std::chrono::milliseconds(50);
        queue.add_operation(keep);
        // The limit has passed once the step asked after the prompt or gave up.
        ASSERT_TRUE(run_until([&] { return keep->is_finished() || keyring->asked() > 0; }));
        // Lets the write finish after the limit. In the hanging case this puts a grant in the
        // store late, which is what the removal has to deal with.
        keyring->release();
        ASSERT_TRUE(run_until([&] { return keep->is_finished(); }));
        // Releasing only lets the held write go on, so the credential checks come after the
        // keyring work for this account has ended.
        ASSERT_TRUE(keyring_work_done(shadow->zguid));

        EXPECT_EQ(!keep->error(), c.prompting);
        EXPECT_EQ(credentials->read(shadow->zguid).has_value(), c.prompting);
        EXPECT_EQ(snapshot("ann@example.com") != nullptr, c.prompting);
    }
    platform::set_current_credential_store(credentials);
}

TEST_F(AccountRecordTest, TheBearerTokenGoesOnlyToGoogleHosts) {
    // A second server on its own address stands for a host that is not Google. Only the picture
    // address is pointed at it, so the other requests still go to the first fake.
    fake_google::fake_server elsewhere;
    elsewhere.seed(fake_google::default_fixtures());
    elsewhere.start();
    fake.with_state([&](fake_google::fake_state& s) { s.picture_base_url = elsewhere.base_url(); });

    auto store = sign_in(signed_in("ann@example.com"));
    ASSERT_FALSE(store->error());
    auto pictures = elsewhere.journal().entries();
    // Exactly one request, the picture, may arrive here, and it must carry no token. The picture
    // is still stored, as the last check on the account shows.
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_FALSE(pictures[0].header("Authorization"));
    for (auto& entry : fake.journal().entries()) EXPECT_TRUE(entry.header("Authorization"));
    write([&](transaction& tx) { EXPECT_TRUE(tx.fetch<VKOAccount>().at(0)->imageData()); });

    struct row {
        std::string url;
        bool google;
    };
    // The rows mark the edges of the host test: "evilgoogle.com" ends in the right letters without
    // a dot before them, "googleusercontent.com.evil.net" merely starts with a right name, and a
    // right host over plain http is refused. The main fake's address counts as Google, while the
    // other server's does not, though the path is the same.
    const std::vector<row> rows{{"https://lh3.googleusercontent.com/a/photo.jpg", true},
                                {"https://www.googleapis.com/x", true},
                                {"https://evilgoogle.com/x", false},
                                {"https://googleusercontent.com.evil.net/x", false},
                                {"http://lh3.googleusercontent.com/a", false},
                                {fake.base_url() + "/userphoto/1.png", true},
                                {elsewhere.base_url() + "/userphoto/1.png", false}};
    for (const auto& [url, google] : rows) EXPECT_EQ(is_google_api_url(url), google) << url;
}

TEST_F(AccountRecordTest, APictureThatIsNoImageIsNotStored) {
    fake.with_state([&](fake_google::fake_state& s) {
        // The state hands out its accounts as const, so the cast is what lets the test swap the
        // picture for HTML text.
        const_cast<fake_google::account_info&>(s.info("ann@example.com")).picture =
            "<html>not an image</html>";
    });
    auto store = sign_in(signed_in("ann@example.com"));
    ASSERT_FALSE(store->error());
    auto zguid = (*store->typed_result())->zguid;
    // The sign-in itself succeeds; the bad picture costs only the image column and the icon file.
    write([&](transaction& tx) { EXPECT_FALSE(tx.fetch<VKOAccount>().at(0)->imageData()); });
    EXPECT_FALSE(std::filesystem::exists(folder_of(zguid) / "AIcon" / "icon.png"));
}

TEST_F(AccountRecordTest, ASessionWithoutIdentityIsRebuiltFromUserInfo) {
    // The false asks for a session that lacks the user's identity, so the id, address and verified
    // flag checked below must have been filled in during the sign-in.
    auto store = sign_in(signed_in("ann@example.com", false));
    ASSERT_FALSE(store->error());
    auto item = credentials->read((*store->typed_result())->zguid);
    auto session = platform::google::unarchive_authorization(item->token_data);
    EXPECT_EQ(session->user_id, fake.state().info("ann@example.com").user_id);
    EXPECT_EQ(session->user_email, "ann@example.com");
    EXPECT_TRUE(session->user_email_is_verified);
}

TEST_F(AccountRecordTest, DuplicatesAreRefusedInAnyCaseAndAliasesReplaced) {
    // An empty error means the add is expected to succeed.
    struct row {
        const char* stored;
        bool as_alias;
        std::optional<data_error> error;
    };
    for (auto [stored, as_alias, error] :
         {row{"ann@example.com", false, data_error::account_mail_already_exist},
          row{"ann@example.com", true, std::nullopt}}) {
        SCOPED_TRACE(std::string(stored) + (as_alias ? " alias" : " account"));
        std::string other_zguid, alias_zguid;
        write([&](transaction& tx) {
            for (auto& r : tx.fetch<VKOAccount>()) tx.remove(r);
            // An unrelated account that must come through both cases, folder included.
            auto owner = add_account(tx, "carol@example.net");
            other_zguid = *owner->zguid();
            if (as_alias)
                alias_zguid = *add_alias(tx, owner, stored)->zguid();
            else
                add_account(tx, stored, 1);
        });
        auto info = std::make_shared<VKOAccountInfo>();
        info->auth = std::dynamic_pointer_cast<platform::oauth_session>(
            signed_in("ann@example.com")->authorizer);
        info->profile = nlohmann::json{{"emailAddress", "  Ann@Example.COM\t"}};
        auto state = info->auth->state();
        // With the address gone from the session, the profile above is the one place left to take
        // it from.
        state.user_email.clear();
        info->auth = std::make_shared<platform::oauth_session>(
            state, VKOGmailUtility::client_registration(), platform::http_session::shared());
        auto store = std::make_shared<VKOAddAccountDataOperation>();
        store->account_info = info;
        run(store);
        if (error) {
            ASSERT_TRUE(store->error());
            EXPECT_TRUE(store->error()->is(*error));
        } else {
            ASSERT_FALSE(store->error()) << store->error()->localized_description();
        }
        write([&](transaction& tx) {
            auto rows = tx.fetch<VKOAccount>(key("mail") == "ann@example.com");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0]->alias(), 0);
            // Two in both cases: carol's account plus either the ann account that was there
            // already or the new one that took the alias's place.
            EXPECT_EQ(tx.count<VKOAccount>(), 2);
        });
        EXPECT_TRUE(std::filesystem::exists(folder_of(other_zguid)));
        // Replacing an alias removes its folder as well as its row.
        if (as_alias) {
            EXPECT_FALSE(std::filesystem::exists(folder_of(alias_zguid)));
        }
    }
}

TEST_F(AccountRecordTest, MissingInputsStoreNothing) {
    auto no_address = std::make_shared<VKOAccountInfo>();
    auto state = *platform::google::unarchive_authorization(session_for("x@example.com"));
    // This input has a session but no address, and no_session below has the reverse, so each
    // reaches a different check.
    state.user_email.clear();
    no_address->auth = std::make_shared<platform::oauth_session>(
        state, VKOGmailUtility::client_registration(), platform::http_session::shared());
    auto no_session = std::make_shared<VKOAccountInfo>();
    no_session->profile = nlohmann::json{{"emailAddress", "x@example.com"}};

    struct row {
        std::shared_ptr<VKOAccountInfo> info;
        VKOError error;
    };
    for (auto& [info, error] : {row{nullptr, data_error::missing_account_info},
                                row{no_session, gmail_error::missing_oauth_state},
                                row{no_address, data_error::missing_email}}) {
        auto store = std::make_shared<VKOAddAccountDataOperation>();
        store->account_info = info;
        run(store);
        ASSERT_TRUE(store->error());
        EXPECT_EQ(*store->error(), error);
    }
    // The fetch step is run without a service, which must end in an error too.
    auto info = std::make_shared<VKOFetchAccountInfoOperation>();
    run(info);
    ASSERT_TRUE(info->error());
    EXPECT_TRUE(info->error()->is(gmail_error::missing_service));
    write([&](transaction& tx) { EXPECT_EQ(tx.count<VKOAccount>(), 0); });
    EXPECT_TRUE(std::filesystem::is_empty(root / "Files"));
}

TEST_F(AccountRecordTest, FailedLookUpsLeaveTheirFieldsEmpty) {
    // Fails the profile look-up alone; user info and picture are still served.
    fake.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/.*/profile", .status = 404});
    auto info = std::make_shared<VKOFetchAccountInfoOperation>();
    info->service = signed_in("ann@example.com");
    run(info);
    ASSERT_FALSE(info->error());
    auto result = *info->typed_result();
    EXPECT_FALSE(result->profile);
    ASSERT_TRUE(result->user_info);
    // The address is still found without the profile.
    EXPECT_EQ(result->email(), "ann@example.com");
    EXPECT_TRUE(result->picture_data);
}

}  // namespace
