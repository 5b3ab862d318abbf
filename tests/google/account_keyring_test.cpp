// Adding an account when the desktop keyring is locked: the program's own
// keyring backend on a private bus whose Secret Service asks to unlock its
// collection, and the user answers after every time limit has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/store_hooks/store_hooks.h"
#include "google/add_account_operation.h"
#include "store/model/store_hooks.h"
#include "tests/google/accounts_fixture.h"
#include "tests/support/fake_secret_service.h"
#include "tests/support/keyring_session.h"

using namespace kova_test;
using namespace std::chrono_literals;

namespace {

// One private bus for the process (the session bus connection outlives a
// test), a fresh Secret Service on it for each test, and the program's
// keyring backend with a short limit.
class AccountKeyringTest : public AccountsTest {
  protected:
    static void SetUpTestSuite() { bus_ = std::make_unique<keyring_session>(false); }
    static void TearDownTestSuite() { bus_.reset(); }

    void SetUp() override {
        AccountsTest::SetUp();
        platform::set_current_credential_store(
            platform::make_secret_service_credential_store(limit));
        // Keyring calls off the caller's thread, as the program makes them.
        install_store_hooks({});
    }
    void TearDown() override {
        platform::set_current_credential_store(credentials);
        AccountsTest::TearDown();
    }

    // The item of the account in the keyring, if any.
    std::size_t items_of(const std::string& zguid) {
        std::size_t kept = 0;
        for (const auto& item : keyring.items()) kept += item.attrs.at("zguid") == zguid;
        return kept;
    }

    static constexpr auto limit = 200ms;
    static std::unique_ptr<keyring_session> bus_;
    fake_secret_service keyring{bus_->address()};
};
std::unique_ptr<keyring_session> AccountKeyringTest::bus_;

TEST_F(AccountKeyringTest, AnUnlockPromptAnsweredLateAddsTheAccountAndADismissedOneAddsNone) {
    const struct {
        const char* mail;
        bool answered;
    } cases[] = {{"ann@example.com", true}, {"bob@example.com", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mail);
        keyring.lock();
        const auto shown = keyring.prompts_shown();
        auto store = sign_in(signed_in(c.mail));
        ASSERT_FALSE(store->error()) << store->error()->localized_description();
        auto shadow = *store->typed_result();
        ASSERT_TRUE(run_until([&] { return keyring.prompts_shown() > shown; }));

        auto keep = std::make_shared<VKOAddAccountKeepGrantOperation>();
        keep->account_shadow = shadow;
        // Long enough for the moment between the sign-in's two keyring
        // writes, when no prompt is open yet, on a busy machine.
        keep->wait_limit = limit * 2;
        queue.add_operation(keep);
        // Past both limits, the step's and the keyring call's: neither may
        // give up on a prompt the user still has before them.
        run_until([&] { return keep->is_finished(); }, limit * 4);
        EXPECT_FALSE(keep->is_finished());
        EXPECT_EQ(keyring.prompts_dismissed_by_caller(), 0u);

        keyring.complete_prompts(c.answered);
        ASSERT_TRUE(run_until([&] { return keep->is_finished(); }));
        ASSERT_TRUE(keyring_work_done(shadow->zguid));

        EXPECT_EQ(!keep->error(), c.answered);
        if (keep->error()) {
            // The keyring's own words reach the user, not a time-out.
            const auto text = keep->error()->localized_description();
            EXPECT_NE(text.find("locked"), std::string::npos) << text;
            EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
        }
        EXPECT_EQ(snapshot(c.mail) != nullptr, c.answered);
        EXPECT_EQ(items_of(shadow->zguid), c.answered ? 1u : 0u);
    }
}

// A keyring that shows no prompt and answers only after the step has given
// up: the grant it then stores goes with the account that was not added.
TEST_F(AccountKeyringTest, AGrantStoredAfterTheStepGaveUpIsRemovedWithTheAccount) {
    // A call limit far beyond the step's wait.
    platform::set_current_credential_store(platform::make_secret_service_credential_store(30s));
    keyring.hang();
    auto store = sign_in(signed_in("ann@example.com"));
    ASSERT_FALSE(store->error()) << store->error()->localized_description();
    auto shadow = *store->typed_result();
    ASSERT_TRUE(run_until([&] { return keyring.calls_held() > 0; }));

    auto keep = std::make_shared<VKOAddAccountKeepGrantOperation>();
    keep->account_shadow = shadow;
    keep->wait_limit = limit / 4;
    queue.add_operation(keep);
    ASSERT_TRUE(run_until([&] { return keep->is_finished(); }));
    ASSERT_TRUE(keep->error());
    EXPECT_EQ(snapshot("ann@example.com"), nullptr);

    // The keyring answers now, within its call's limit: the grant is stored,
    // then removed by the removal queued behind it.
    keyring.resume();
    ASSERT_TRUE(keyring_work_done(shadow->zguid));
    EXPECT_EQ(items_of(shadow->zguid), 0u);
}

}  // namespace
