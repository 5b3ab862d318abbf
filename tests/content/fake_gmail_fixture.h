// The page tests' mail store with the loopback fake of Gmail started and the
// store's account signed in to the fake's own account, for what talks to
// Gmail (attachment downloads) or takes its answers (imports).
#pragma once

#include <chrono>
#include <cstdlib>

#include "google/gmail_utility.h"
#include "platform/entity/stack.h"
#include "platform/google/authorization_archive.h"
#include "tests/content/render_fixture.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace kova_test {

class FakeGmailTest : public RenderTest {
  protected:
    // The fake's own account; the store's account signs in as it.
    static constexpr const char* fake_mail = "ann@example.com";

    void SetUp() override {
        RenderTest::SetUp();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        write([&](transaction& tx) {
            platform::google::AuthorizationState grant;
            grant.access_token = fake.issue_token(fake_mail);
            grant.access_token_expiration =
                std::chrono::system_clock::now() + std::chrono::hours(1);
            grant.user_email = fake_mail;
            auto bytes = platform::google::archive_authorization(grant);
            account(tx)->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        });
        platform::entity::stack::set_default_stack(store_);
    }
    void TearDown() override {
        platform::entity::stack::set_default_stack(nullptr);
        fake.stop();
        RenderTest::TearDown();
    }

    fake_google::fake_server fake;
};

}  // namespace kova_test
