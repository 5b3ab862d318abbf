// Push registration: on this platform it completes in the store, so that the
// IDLE supervisor watches exactly the accounts whose push is on.
#include <gtest/gtest.h>

#include <mutex>

#include "Core/config/config.h"
#include "sync/idle_manager.h"
#include "sync/push_operations.h"
#include "sync/remote_notifications.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

class PushTest : public SyncTest {};

TEST_F(PushTest, ARequestStoresTheStateTheSupervisorWatches) {
    struct row {
        push_condition requested;
        push_condition stored;
    };
    // A request to add ends as done and a request to remove ends as none, so neither of the two
    // request states is left in the store. The other two rows show that asking for a state already
    // final changes nothing.
    const std::vector<row> table = {
        {push_condition::p_add, push_condition::p_done},
        {push_condition::p_done, push_condition::p_done},
        {push_condition::p_remove, push_condition::p_none},
        {push_condition::p_none, push_condition::p_none},
    };
    for (auto [requested, stored] : table) {
        // An expiration date is put in before each row. Without it the two rows that end with push
        // off would pass even if the operation never cleared the date.
        write([&](transaction& tx) {
            existing_in(tx, ann)->set_gmailWatchExpirationDate(std::chrono::system_clock::now());
        });
        auto op = std::make_shared<VKOPushAccountOperation>();
        op->account_shadow = shadow_of(ann);
        // The wish travels in the shadow only. The stored row still holds the state left by the
        // previous row of the table, so the stored result has to come from the shadow.
        op->account_shadow->push_state = requested;
        run(op);
        ASSERT_FALSE(op->error()) << static_cast<int>(requested);
        write([&](transaction& tx) {
            auto account = existing_in(tx, ann);
            EXPECT_EQ(account->pushState(), raw_value(stored)) << static_cast<int>(requested);
            // Ties the stored state to what the IDLE supervisor decides from the account: it
            // qualifies just when the state is done, and the date is present under the same
            // condition.
            EXPECT_EQ(VKOIdleManager::qualifies(*account), stored == push_condition::p_done);
            EXPECT_EQ(account->gmailWatchExpirationDate().has_value(),
                      stored == push_condition::p_done);
        });
    }

    // No shadow is set, so there is no account to write to and the operation must end with an
    // error.
    auto orphan = std::make_shared<VKOPushAccountOperation>();
    run(orphan);
    ASSERT_TRUE(orphan->error());
    EXPECT_TRUE(orphan->error()->is(data_error::missing_account));
}

TEST_F(PushTest, APassCompletesRequestedRegistrationsOfEnabledGmailAccountsOnly) {
    std::shared_ptr<VKOAccount> dave, alias;
    // Ann is the only one the pass may complete. Carol has no open request, dave has one but is
    // disabled, and alias has one but is an alias; the last two must keep p_add untouched.
    write([&](transaction& tx) {
        existing_in(tx, ann)->set_pushState(raw_value(push_condition::p_add));
        existing_in(tx, carol)->set_pushState(raw_value(push_condition::p_none));
        dave = make_account(tx, "dave@example.org", false);
        dave->set_accountState(raw_value(account_state::disabled));
        dave->set_pushState(raw_value(push_condition::p_add));
        alias = make_account(tx, "ann.alias@example.com", false);
        alias->set_alias(1);
        alias->set_pushState(raw_value(push_condition::p_add));
    });
    auto pass = std::make_shared<VKOPushMultipleAccountOperation>();
    run(pass);
    EXPECT_FALSE(pass->error());
    write([&](transaction& tx) {
        EXPECT_EQ(existing_in(tx, ann)->pushState(), raw_value(push_condition::p_done));
        EXPECT_EQ(existing_in(tx, carol)->pushState(), raw_value(push_condition::p_none))
            << "a push switched off stays off";
        EXPECT_EQ(existing_in(tx, dave)->pushState(), raw_value(push_condition::p_add));
        EXPECT_EQ(existing_in(tx, alias)->pushState(), raw_value(push_condition::p_add));
    });

    // No account at all: the pass ends at once without error.
    write([&](transaction& tx) {
        // All four rows go, including the two the pass skips, so the next pass finds an empty
        // store rather than one without candidates.
        for (auto& a : {ann, carol, dave, alias}) tx.remove(existing_in(tx, a));
    });
    auto empty = std::make_shared<VKOPushMultipleAccountOperation>();
    run(empty);
    // Checked explicitly because a pass without children could otherwise be left waiting for a
    // child to finish it.
    EXPECT_TRUE(empty->is_finished());
    EXPECT_FALSE(empty->error());
}

TEST_F(PushTest, ATokenRowIsStoredOncePerTokenAndEnvironment) {
    // Runs one store request and hands back the finished operation. Both inputs are optional so
    // that the missing cases at the end can use the same path.
    auto store_token = [&](std::optional<std::string> token, std::optional<VKOEnvironment> env) {
        auto op = std::make_shared<VKOApnTokenDataOperation>();
        op->token_string = std::move(token);
        op->evnironment = env;
        run(op);
        return op;
    };
    // The token text is the same in all three calls. The second call must find the first row
    // again, and only the changed environment makes a new one.
    auto first = store_token("ab01", VKOEnvironment::prd);
    auto again = store_token("ab01", VKOEnvironment::prd);
    auto other = store_token("ab01", VKOEnvironment::dev);
    ASSERT_FALSE(first->error());
    EXPECT_EQ(first->typed_result().value()->row_id(), again->typed_result().value()->row_id());
    EXPECT_NE(first->typed_result().value()->row_id(), other->typed_result().value()->row_id());
    write([&](transaction& tx) {
        auto rows = tx.fetch<VKOApnToken>();
        // Three successful calls leave two rows, which also rules out a duplicate that merely went
        // unreported.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]->environment(), "PRD");
        EXPECT_TRUE(rows[0]->date().has_value());
    });

    // This token is already stored, yet a request without an environment must fail and not fall
    // back on one of the existing rows.
    auto no_env = store_token("ab01", std::nullopt);
    ASSERT_TRUE(no_env->error());
    EXPECT_TRUE(no_env->error()->is(generic_error::missing_environment));
    auto no_token = store_token(std::nullopt, VKOEnvironment::prd);
    ASSERT_TRUE(no_token->error());
    EXPECT_TRUE(no_token->error()->is(generic_error::missing_apn_token));
}

TEST_F(PushTest, APushedMessageLeadsToItsThreadOrToTheMissingPiece) {
    std::shared_ptr<VKOThread> thread;
    write([&](transaction& tx) {
        // Two messages of ann: "18c0a" sits in a thread, while "18c0b" has an account but no
        // thread. They separate a message that can't be found from one that leads nowhere.
        auto m = add_message(tx, existing_in(tx, ann), std::string("t1"), std::nullopt, {});
        m->set_gmailMessageId(std::string("18c0a"));
        thread = m->thread();
        auto loose = tx.insert<VKOMessage>();
        loose->set_account(existing_in(tx, ann));
        loose->set_gmailMessageId(std::string("18c0b"));
    });
    struct row {
        const char* name;
        std::optional<std::string> mail, message_id;
        std::optional<data_error> error;
    };
    // The pieces are resolved in order: account, message, thread, and the first one missing names
    // the error. The address is matched without regard to the leading blank and to capitals. Carol
    // exists, so asking for ann's "18c0a" under her address gets past the account and fails on the
    // message.
    const std::vector<row> table = {
        {"found", " Ann@Example.com", "18c0a", std::nullopt},
        {"no address", std::nullopt, "18c0a", data_error::missing_account},
        {"unknown address", "nobody@example.com", "18c0a", data_error::missing_account},
        {"no message id", "ann@example.com", std::nullopt, data_error::missing_message},
        {"another account's message", "carol@example.net", "18c0a", data_error::missing_message},
        {"message without thread", "ann@example.com", "18c0b", data_error::missing_thread},
    };
    for (auto& r : table) {
        auto op = std::make_shared<VKOMessageFromPushDataOperation>();
        op->account_mail = r.mail;
        op->message_id = r.message_id;
        run(op);
        if (r.error) {
            ASSERT_TRUE(op->error()) << r.name;
            EXPECT_TRUE(op->error()->is(*r.error)) << r.name;
        } else {
            ASSERT_FALSE(op->error()) << r.name;
            EXPECT_EQ(op->typed_result().value()->row_id(), thread->row_id()) << r.name;
        }
    }
}

class RemoteNotificationsTest : public PushTest {
  protected:
    // Returns a copy made under the lock, so a comparison in the test never reads the vector while
    // a callback adds to it.
    std::vector<std::string> refreshes() {
        std::lock_guard lock(mutex);
        return refreshed;
    }
    // The passes started by the callbacks run on this queue, so a test can wait for them before it
    // reads the store.
    platform::operation_queue push_queue{"push", 1};
    std::mutex mutex;
    std::vector<std::string> refreshed;
    // Declared last because it is given the queue and its lambda uses the mutex and the list.
    // Members are destroyed in reverse order, so the callbacks go before the things they refer to.
    VKORemoteNotifications callbacks{push_queue, [this](const std::string& mail) {
                                         std::lock_guard lock(mutex);
                                         refreshed.push_back(mail);
                                     }};
};

TEST_F(RemoteNotificationsTest, ATokenIsKeptAsHexAndEitherAnswerStartsARegistrationPass) {
    std::vector<std::uint8_t> token(32);
    // The bytes run 0, 9, 18, 27, which print as 00, 09, 12, 1b. From i = 29 the product passes
    // 255 and wraps, so 261 becomes 5, and more small bytes turn up near the end.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 9);
    auto hex = VKORemoteNotifications::hex_token(token);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 8), "0009121b") << "a byte below 16 keeps its leading zero";
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    write([&](transaction& tx) {
        // An open request is left in the store, so that its change to done proves that a
        // registration pass ran.
        existing_in(tx, ann)->set_pushState(raw_value(push_condition::p_add));
    });
    callbacks.did_register_with_device_token(token);
    // The pass runs on the queue, so the store can be read only after it is drained.
    push_queue.wait_until_all_operations_finished();
    EXPECT_EQ(VKOConfig::shared().apn_token(), hex);
    // Getting a token must not be taken as the user's consent to notifications.
    EXPECT_FALSE(VKOConfig::shared().notification_user_permission_enabled);
    write([&](transaction& tx) {
        EXPECT_EQ(existing_in(tx, ann)->pushState(), raw_value(push_condition::p_done));
        // Carol's request is opened only now, after the first pass, so nothing but the pass
        // started by the failure can complete it.
        existing_in(tx, carol)->set_pushState(raw_value(push_condition::p_add));
    });

    callbacks.did_fail_to_register(VKOError(data_error::generic_error));
    push_queue.wait_until_all_operations_finished();
    EXPECT_EQ(VKOConfig::shared().apn_token(), hex) << "a failure keeps the token";
    write([&](transaction& tx) {
        EXPECT_EQ(existing_in(tx, carol)->pushState(), raw_value(push_condition::p_done));
    });
    EXPECT_EQ(logged_count("didRegisterForRemoteNotificationsWithDeviceToken 32 bytes"), 1u);
    EXPECT_EQ(logged_count(hex), 0u) << "the token is never logged";
    EXPECT_EQ(logged_count("didFailToRegisterForRemoteNotificationsWithError"), 1u);
}

TEST_F(RemoteNotificationsTest, OnlyANonEmptyMailTextRefreshesAndPayloadsAreNotLogged) {
    // Payloads without a usable address: no key, an empty text, a number, another key, and an
    // array that holds "mail" as an element instead of a key. None of them may throw, since the
    // calls below are not guarded.
    const std::vector<nlohmann::json> ignored = {
        nlohmann::json::object(),
        {{"mail", ""}},
        {{"mail", 42}},
        {{"mid", "secret-subject"}},
        nlohmann::json::array({"mail"}),
    };
    for (auto& info : ignored) callbacks.did_receive(info);
    EXPECT_TRUE(refreshes().empty());
    // The extra subject must not hinder the refresh, and it gives the log check a text to look
    // for.
    callbacks.did_receive({{"mail", "ann@example.com"}, {"subject", "secret-subject"}});
    EXPECT_EQ(refreshes(), std::vector<std::string>{"ann@example.com"});
    // Five ignored payloads and one used make six log lines: the arrival is noted even when
    // nothing follows from it.
    EXPECT_EQ(logged_count("didReceiveRemoteNotification"), ignored.size() + 1);
    EXPECT_EQ(logged_count("secret-subject"), 0u);
    EXPECT_EQ(logged_count("ann@example.com"), 0u);
}

}  // namespace
}  // namespace kova_test
