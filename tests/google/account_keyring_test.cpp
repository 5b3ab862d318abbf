// Adding an account when the desktop keyring is locked: the program's own
// keyring backend on a private bus whose Secret Service asks to unlock its
// collection, and the user answers after every time limit has passed.
#include <gtest/gtest.h>

#include <chrono>

#include "app/store_hooks/store_hooks.h"
#include "google/add_account_operation.h"
#include "store/model/store_hooks.h"
#include "tests/google/accounts_fixture.h"
#include "tests/support/fake_secret_service.h"
#include "tests/support/keyring_session.h"

using namespace kova_test;
using namespace std::chrono_literals;

namespace {

class AccountKeyringTest : public AccountsTest {};

TEST_F(AccountKeyringTest, AnUnlockPromptAnsweredLateAddsTheAccountAndADismissedOneAddsNone) {
    keyring_session bus(false);
    fake_secret_service keyring(bus.address());
    constexpr auto limit = 200ms;
    platform::set_current_credential_store(platform::make_secret_service_credential_store(limit));
    // Keyring calls off the caller's thread, as the program makes them.
    install_store_hooks({});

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
        keep->wait_limit = limit / 4;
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
        std::size_t kept = 0;
        for (const auto& item : keyring.items()) kept += item.attrs.at("zguid") == shadow->zguid;
        EXPECT_EQ(kept, c.answered ? 1u : 0u);
    }
    platform::set_current_credential_store(credentials);
}

}  // namespace
