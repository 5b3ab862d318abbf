#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/secrets/credential_store.h"
#include "tests/support/test_env.h"

namespace {

platform::account_credentials sample(std::string refresh) {
    return {{0x62, 0x70, 0x6c, 0x00, 0xff, 0x01}, std::move(refresh)};
}

TEST(MemoryCredentialStore, WritesReadsReplacesAndRemovesPerAccount) {
    auto store = platform::make_memory_credential_store();
    EXPECT_EQ(store->read("A"), std::nullopt);

    store->write("A", sample("refresh-a"));
    store->write("B", sample("refresh-b"));
    EXPECT_EQ(store->read("A"), sample("refresh-a"));

    store->write("A", sample("refresh-a2"));
    EXPECT_EQ(store->read("A"), sample("refresh-a2"));

    store->remove("A");
    store->remove("A");  // a second removal is no failure
    EXPECT_EQ(store->read("A"), std::nullopt);
    EXPECT_EQ(store->read("B"), sample("refresh-b"));
}

TEST(CurrentCredentialStore, TestsCanReplaceTheProcessWideStore) {
    auto memory = platform::make_memory_credential_store();
    platform::set_current_credential_store(memory);
    platform::current_credential_store()->write("Z", sample("r"));
    EXPECT_EQ(memory->read("Z"), sample("r"));
    platform::set_current_credential_store(nullptr);
    EXPECT_NE(platform::current_credential_store(), memory);
}

// Without a session bus nothing can keep the credentials safe: every call
// fails with a reason instead of reading nothing or writing elsewhere.
TEST(SecretServiceCredentialStore, FailsClearlyWhenNoSecretServiceAnswers) {
    auto nowhere = "unix:path=" + (kova_test::test_root() / "no-bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
    auto store = platform::make_secret_service_credential_store();
    try {
        store->write("A", sample("refresh-secret"));
        FAIL() << "write succeeded without a Secret Service";
    } catch (const platform::credential_store_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("Secret Service"), std::string::npos) << text;
        EXPECT_EQ(text.find("refresh-secret"), std::string::npos) << text;
    }
    EXPECT_THROW(store->read("A"), platform::credential_store_error);
    EXPECT_THROW(store->remove("A"), platform::credential_store_error);
}

}  // namespace
