// The store fixture's store made the default one, the loopback fake of
// Google, and helpers to make accounts and run account operations while the
// main loop turns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "google/account_info.h"
#include "google/account_services.h"
#include "google/add_account_operation.h"
#include "google/aliases.h"
#include "google/gmail_utility.h"
#include "platform/entity/stack.h"
#include "platform/foundation/user_defaults.h"
#include "platform/google/authorization_archive.h"
#include "platform/net/http_session.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"
#include "store/path_utility.h"
#include "store/shadow/account_shadow.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"
#include "tests/store/shadow/store_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {

using platform::entity::transaction;

class AccountsTest : public StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        platform::entity::stack::set_default_stack(data);
        platform::user_defaults::shared().remove("last_email");
    }

    void TearDown() override {
        platform::entity::stack::set_default_stack(nullptr);
        VKOAccountServices::set_add_account_factory({});
        VKOAccountServices::set_push_account_factory({});
        VKOAccountServices::set_app_cycle({}, {});
        VKOAccountServices::set_error_presenter({});
        VKOAccountServices::set_signed_out_presenter({});
        StoreFixture::TearDown();
    }

    // Queues the operation and turns the main loop until it has ended.
    void run(const std::shared_ptr<VKOBaseOperation>& op) {
        queue.add_operation(op);
        ASSERT_TRUE(run_until([&] { return op->is_finished(); }));
    }

    // The token data of a session the fake has granted for the address.
    platform::entity::blob session_for(const std::string& mail) {
        platform::google::AuthorizationState state;
        // An address the fake does not know gets a token it will refuse.
        bool known = fake.with_state(
            [&](fake_google::fake_state& s) { return s.find_account(mail) != nullptr; });
        state.access_token = known ? fake.issue_token(mail) : "ya29.unknown-" + mail;
        state.refresh_token = "1//refresh-" + mail;
        state.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        state.user_email = mail;
        state.user_id = "id-" + mail;
        return platform::google::archive_authorization(state);
    }

    // A signed-in Gmail account with its folder on disk and its grant.
    std::shared_ptr<VKOAccount> add_account(transaction& tx, const std::string& mail,
                                            std::int16_t order = 0, bool enabled = true) {
        auto row = tx.insert<VKOAccount>();
        row->set_mail(mail);
        row->set_order(order);
        row->set_accountType(raw_value(account_type::gmail));
        row->set_accountState(
            raw_value(enabled ? account_state::enabled : account_state::disabled));
        VKOPathUtility::create_account_folder(*row);
        row->set_tokenData(session_for(mail));
        return row;
    }

    std::shared_ptr<VKOAlias> add_alias(transaction& tx, const std::shared_ptr<VKOAccount>& owner,
                                        const std::string& mail) {
        return VKOAliasUtility::create_alias(mail, owner, tx);
    }

    std::shared_ptr<VKOAccountShadow> snapshot(const std::string& mail) {
        std::shared_ptr<VKOAccountShadow> out;
        write([&](transaction& tx) {
            auto row = tx.fetch_one<VKOAccount>(platform::entity::key("mail") == mail);
            if (row) out = std::make_shared<VKOAccountShadow>(row);
        });
        return out;
    }

    // The fetcher service of a sign-in as the browser step hands it over.
    std::shared_ptr<platform::http_fetcher_service> signed_in(const std::string& mail,
                                                              bool with_identity = true) {
        auto state = *platform::google::unarchive_authorization(session_for(mail));
        if (!with_identity) state.user_id.clear();
        access_token = state.access_token;
        auto service = std::make_shared<platform::http_fetcher_service>();
        service->authorizer = std::make_shared<platform::oauth_session>(
            state, VKOGmailUtility::client_registration(), platform::http_session::shared());
        return service;
    }

    // The info step, then the store step chained after it.
    std::shared_ptr<VKOAddAccountDataOperation> sign_in(
        std::shared_ptr<platform::http_fetcher_service> service) {
        auto info = std::make_shared<VKOFetchAccountInfoOperation>();
        info->service = std::move(service);
        auto store = std::make_shared<VKOAddAccountDataOperation>();
        store->add_dependency(info);
        queue.add_operation(store);
        run(info);
        EXPECT_TRUE(run_until([&] { return store->is_finished(); }));
        return store;
    }

    // Whether the keyring work queued for the account so far has run (the
    // store's credential store runs it in the background).
    bool keyring_work_done(const std::string& zguid) {
        auto drained = std::make_shared<std::atomic<bool>>(false);
        VKOStoreHooks::credential_store()->after_writes(
            zguid, [drained](const std::string&) { *drained = true; });
        return run_until([&] { return drained->load(); });
    }

    std::filesystem::path folder_of(const std::string& zguid) { return root / "Files" / zguid; }

    fake_google::fake_server fake;
    platform::operation_queue queue{"test", platform::operation_queue::unlimited};
    // The access token of the last sign-in made by signed_in().
    std::string access_token;
};

}  // namespace kova_test
