#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/secrets/credential_store.h"
#include "tests/support/fake_secret_service.h"
#include "tests/support/keyring_session.h"
#include "tests/support/main_loop.h"

namespace {

using namespace std::chrono_literals;

// One private bus for the process (the session bus connection outlives a
// test), and a fresh Secret Service on it for each test.
class SecretServicePromptTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { bus_ = std::make_unique<kova_test::keyring_session>(false); }
    static void TearDownTestSuite() { bus_.reset(); }

    kova_test::fake_secret_service keyring{bus_->address()};
    static std::unique_ptr<kova_test::keyring_session> bus_;
};
std::unique_ptr<kova_test::keyring_session> SecretServicePromptTest::bus_;

// A keyring whose default collection is locked: each call asks for an unlock
// prompt, and the user answers it (or dismisses it) after the store's own
// time limit has passed.
TEST_F(SecretServicePromptTest, APromptIsWaitedForPastTheLimitAndAnsweredOrDismissed) {
    constexpr auto limit = 200ms;
    auto store = platform::make_secret_service_credential_store(limit);
    const platform::account_credentials credentials{{0x00, 0x7f, 0xff}, "1//refresh"};

    struct row {
        const char* name;
        bool write;  // else a read of the item the first row stored
        bool answered;
        const char* zguid;
    };
    const row rows[] = {
        {"a write whose prompt is answered", true, true, "6F0E2C1A-0000-4000-8000-0000000000A1"},
        {"a read whose prompt is answered", false, true, "6F0E2C1A-0000-4000-8000-0000000000A1"},
        {"a write whose prompt is dismissed", true, false, "6F0E2C1A-0000-4000-8000-0000000000A2"},
        {"a read whose prompt is dismissed", false, false, "6F0E2C1A-0000-4000-8000-0000000000A1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keyring.lock();
        const auto shown = keyring.prompts_shown();
        auto call = std::async(std::launch::async, [&] {
            if (r.write) {
                store->write(r.zguid, credentials);
                return std::optional<platform::account_credentials>(credentials);
            }
            return store->read(r.zguid);
        });
        ASSERT_TRUE(kova_test::run_until([&] { return keyring.prompts_shown() > shown; }));
        EXPECT_TRUE(store->prompt_open());
        // Well past the limit: a store that gives up would dismiss the prompt
        // itself by now.
        kova_test::run_until([&] { return keyring.prompts_dismissed_by_caller() > 0; }, limit * 4);
        EXPECT_EQ(keyring.prompts_dismissed_by_caller(), 0u);

        keyring.complete_prompts(r.answered);
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(store->prompt_open());
        try {
            auto got = call.get();
            EXPECT_TRUE(r.answered) << "a dismissed prompt was taken for an answer";
            EXPECT_EQ(got, credentials);
        } catch (const platform::credential_store_error& e) {
            EXPECT_FALSE(r.answered) << e.what();
            // The keyring's own refusal, not a time-out nor "no item".
            EXPECT_EQ(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
        }
    }
    // Only the answered write left an item, of the account it was written for.
    auto items = keyring.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attrs["zguid"], rows[0].zguid);
}

// The user unlocks, then the keyring is slow to store the item: the call
// still counts as prompting (its caller keeps waiting) until it ends, and the
// limit, started over after the prompt, ends it.
TEST_F(SecretServicePromptTest, AnAnsweredPromptKeepsTheCallPromptingUntilItEnds) {
    auto store = platform::make_secret_service_credential_store(200ms);
    keyring.lock();
    auto call = std::async(std::launch::async, [&] {
        store->write("6F0E2C1A-0000-4000-8000-0000000000A4", {{0x01}, "1//refresh"});
    });
    ASSERT_TRUE(kova_test::run_until([&] { return keyring.prompts_shown() > 0; }));
    keyring.hang();
    keyring.complete_prompts(true);
    // The call has seen the answer and asked to store the item.
    ASSERT_TRUE(kova_test::run_until([&] { return keyring.calls_held() > 0; }));
    EXPECT_TRUE(store->prompt_open());

    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    try {
        call.get();
        ADD_FAILURE() << "a keyring that does not answer was reported as answering";
    } catch (const platform::credential_store_error& e) {
        EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(store->prompt_open());
}

// No prompt and no answer: the limit still ends the call.
TEST_F(SecretServicePromptTest, AKeyringThatAnswersNothingFailsAfterTheLimit) {
    auto store = platform::make_secret_service_credential_store(200ms);
    keyring.hang();
    try {
        store->write("6F0E2C1A-0000-4000-8000-0000000000A3", {{0x01}, "1//refresh"});
        ADD_FAILURE() << "a keyring that does not answer was reported as answering";
    } catch (const platform::credential_store_error& e) {
        EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(store->prompt_open());
    EXPECT_EQ(keyring.prompts_shown(), 0u);
}

}  // namespace
