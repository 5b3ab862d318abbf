#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/secrets/credential_store.h"
#include "tests/support/keyring_session.h"

namespace {

class SecretServiceStoreTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = std::make_unique<kova_test::keyring_session>(); }
    static void TearDownTestSuite() { session_.reset(); }

    static std::unique_ptr<kova_test::keyring_session> session_;
};
std::unique_ptr<kova_test::keyring_session> SecretServiceStoreTest::session_;

TEST_F(SecretServiceStoreTest, CredentialsRoundTripThroughGnomeKeyring) {
    auto store = platform::make_secret_service_credential_store();
    const std::string a = "6F0E2C1A-0000-4000-8000-00000000000A";
    const std::string b = "6F0E2C1A-0000-4000-8000-00000000000B";
    // Token data is binary: zero bytes and bytes above 0x7f must survive.
    platform::account_credentials first{{0x00, 0x01, 0x7f, 0x80, 0xff, 0x00}, "1//refresh-a"};
    platform::account_credentials second{{}, "1//refresh-b"};

    EXPECT_EQ(store->read(a), std::nullopt);
    store->write(a, first);
    store->write(b, second);
    // A fresh store object reads what the keyring holds, not a cache.
    auto reader = platform::make_secret_service_credential_store();
    EXPECT_EQ(reader->read(a), first);
    EXPECT_EQ(reader->read(b), second);

    platform::account_credentials replaced{{0x42}, "1//refresh-a2"};
    store->write(a, replaced);
    EXPECT_EQ(reader->read(a), replaced);

    store->remove(a);
    EXPECT_EQ(reader->read(a), std::nullopt);
    EXPECT_EQ(reader->read(b), second);
    store->remove(a);

    // An item of our schema that something else wrote is refused, not misread.
    static const SecretSchema schema = {
        "org.kova.Account",
        SECRET_SCHEMA_NONE,
        {{"zguid", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "damaged",
                                           "not our item", nullptr, nullptr, "zguid", a.c_str(),
                                           nullptr));
    EXPECT_THROW(reader->read(a), platform::credential_store_error);
    store->remove(a);

    // A keyring that hangs is given up after the limit: a failure, never "no item".
    auto impatient = platform::make_secret_service_credential_store(std::chrono::milliseconds(300));
    session_->freeze_keyring();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"read", [&] { impatient->read(b); }},
        {"write", [&] { impatient->write(b, second); }},
        {"remove", [&] { impatient->remove(b); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << ": a keyring that does not answer was reported as answering";
        } catch (const platform::credential_store_error& e) {
            EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos)
                << name << ": " << e.what();
        }
    }

    // When the keyring goes away, reading is a failure, never "no item".
    session_->stop_keyring();
    EXPECT_THROW(reader->read(b), platform::credential_store_error);
    EXPECT_THROW(store->write(b, second), platform::credential_store_error);
}

}  // namespace
