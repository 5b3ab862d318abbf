// The Accounts pane's reorder: the payload of a drag, the order a drop gives,
// the order stored, and `pref_ordigno` heard only once it is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Core/preferences/preference_data.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/notification_center.h"
#include "preferences/model/accounts_model.h"
#include "preferences/model/pref_rows.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {
namespace {

// Starts each test with three enabled accounts, user0 to user2, whose zguid and order carry the
// same number. They are written in a transaction and then read back through a main context, so
// accounts_ holds the list as the pane would get it.
class AccountsModelTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // The preferences are one object for the whole program, so each test loads them from a
        // folder of its own.
        VKOPreferenceData::shared().load(fresh_folder("accounts_prefs_" + std::to_string(++n_)));
        write([&](transaction& tx) {
            for (int i = 0; i < 3; ++i) {
                auto a = tx.insert<VKOAccount>();
                a->set_mail("user" + std::to_string(i) + "@example.com");
                a->set_zguid("zguid-" + std::to_string(i));
                a->set_order(static_cast<std::int16_t>(i));
                a->set_accountType(raw_value(account_type::gmail));
                a->set_accountState(raw_value(account_state::enabled));
                a->set_alias(0);
            }
        });
        // The default stack is global and outlasts the test unless TearDown sets it back to null.
        platform::entity::stack::set_default_stack(store_);
        context_ = platform::entity::main_context::create(store_);
        accounts_ = pref_accounts(context_, VKOPrefAccountsModel::account_list_clauses());
        ASSERT_EQ(accounts_.size(), 3u);
    }

    void TearDown() override {
        // Queued saves left at the end of the program would run while it
        // tears its statics down.
        VKOPreferenceData::shared().finish_pending();
        // The default stack and the context both refer to the base fixture's store, so they are
        // let go before the base class takes its own set-up down.
        platform::entity::stack::set_default_stack(nullptr);
        context_.reset();
        MailStoreTest::TearDown();
    }

    static std::vector<std::string> mails(const std::vector<std::shared_ptr<VKOAccount>>& list) {
        std::vector<std::string> out;
        // A missing address becomes "?", which shows up as a mismatch in the comparison and
        // doesn't throw.
        for (const auto& a : list) out.push_back(a->mail().value_or("?"));
        return out;
    }

    // The addresses in stored order, read in a transaction of their own.
    std::vector<std::string> stored_order() {
        // Goes to the store and not to accounts_, whose objects belong to the main context and may
        // lag behind. The address is read without a check, as SetUp gives one to each account.
        std::vector<std::string> out;
        write([&](transaction& tx) {
            for (auto& a : tx.fetch<VKOAccount>({}, {{"order", true}})) out.push_back(*a->mail());
        });
        return out;
    }

    // The expected side of a comparison: named({1, 2, 0}) gives the addresses of user1, user2 and
    // user0 in that order.
    std::vector<std::string> named(std::initializer_list<int> users) {
        std::vector<std::string> out;
        for (int u : users) out.push_back("user" + std::to_string(u) + "@example.com");
        return out;
    }

    std::shared_ptr<platform::entity::main_context> context_;
    std::vector<std::shared_ptr<VKOAccount>> accounts_;
    // Static because gtest builds a new fixture object for each test. It is raised before use, so
    // the first folder ends in 1.
    static inline int n_ = 0;
};

TEST_F(AccountsModelTest, DropsGiveTheirOrderAndBadPayloadsAreRefused) {
    auto payload_of = [&](std::int64_t row) {
        return VKOPrefAccountsModel::drag_payload(accounts_, {row});
    };
    struct row {
        const char* name;
        std::string payload;
        std::int64_t target;
        // Empty when the payload has to be refused.
        std::optional<std::vector<std::string>> order;
    };
    // The target is a gap in the list as it was before the move: 0 lies above the first row and 3
    // below the last. Row 0 dropped at 3 gives 1, 2, 0. Row 1 has gap 1 above it and gap 2 below
    // it, so both leave the order alone and still count as valid drops. The rows from "not JSON"
    // on are refused whole.
    const row rows[] = {
        {"first row to the end", payload_of(0), 3, named({1, 2, 0})},
        {"last row to the top", payload_of(2), 0, named({2, 0, 1})},
        {"a row above itself", payload_of(1), 1, named({0, 1, 2})},
        {"a row below itself", payload_of(1), 2, named({0, 1, 2})},
        {"not JSON", "{zguid", 0, std::nullopt},
        {"not an array", R"({"zguid":"zguid-0","row":0})", 0, std::nullopt},
        {"an array of texts", R"(["zguid-0"])", 0, std::nullopt},
        {"an unknown zguid", R"([{"zguid":"zguid-9","row":0}])", 3, std::nullopt},
        {"a row outside the list", R"([{"zguid":"zguid-0","row":7}])", 3, std::nullopt},
        {"a row as text", R"([{"zguid":"zguid-0","row":"0"}])", 3, std::nullopt},
        {"a zguid as number", R"([{"zguid":5,"row":0}])", 3, std::nullopt},
        {"an empty entry", R"([{}])", 3, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto order = VKOPrefAccountsModel::drop(r.payload, accounts_, r.target);
        ASSERT_EQ(order.has_value(), r.order.has_value());
        if (order) {
            EXPECT_EQ(mails(*order), *r.order);
        }
    }
}

TEST_F(AccountsModelTest, ThePayloadNamesEachDraggedAccountWithItsRow) {
    // Rows are given out of order and one lies outside the list of three. The payload comes out in
    // list order, 0 then 2, and row 5 is left out.
    auto payload = VKOPrefAccountsModel::drag_payload(accounts_, {2, 0, 5});
    auto entries = VKOPrefAccountsModel::read_payload(payload);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].zguid, "zguid-0");
    EXPECT_EQ((*entries)[0].row, 0);
    EXPECT_EQ((*entries)[1].zguid, "zguid-2");
    EXPECT_EQ((*entries)[1].row, 2);
}

TEST_F(AccountsModelTest, TheNewOrderIsStoredBeforePrefOrdignoIsPosted) {
    std::mutex lock;
    std::condition_variable posted;
    std::vector<std::vector<std::string>> heard;
    std::atomic<bool> done{false};
    auto token = platform::notification_center::default_center().add_observer(
        std::string(VKOPreferenceData::pref_ordigno), nullptr, [&](const platform::notification&) {
            // The store is read inside the observer, so heard records what was stored at the
            // moment of the notification. The lock is taken after that read and covers just the
            // shared list.
            auto order = stored_order();
            std::lock_guard guard(lock);
            heard.push_back(order);
            posted.notify_all();
        });
    // The first row to the end, then to the middle, then onto its own place:
    // a drop that changes nothing is still stored and posted.
    for (std::int64_t target : {3, 2, 0}) {
        // A new context and list per round, so each drop starts from the order the last one
        // stored. Moving the first row gives 1, 2, 0 with target 3, then 2, 1, 0 with target 2,
        // and the same again with target 0.
        context_ = platform::entity::main_context::create(store_);
        accounts_ = pref_accounts(context_, VKOPrefAccountsModel::account_list_clauses());
        auto order = VKOPrefAccountsModel::drop(VKOPrefAccountsModel::drag_payload(accounts_, {0}),
                                                accounts_, target);
        ASSERT_TRUE(order);
        VKOPrefAccountsModel model;
        done = false;
        // Holds the queue a little so that a notification posted before the
        // order is stored would be heard first.
        auto hold = std::make_shared<VKOBaseOperation>();
        // Taken without the lock because the last round ended by waiting for the notification
        // queue. It is captured by value, as the count to compare with must stay that of the start
        // of the round.
        const auto heard_before = heard.size();
        hold->set_execute_block([&, heard_before](const std::shared_ptr<VKOBaseOperation>& self) {
            std::unique_lock guard(lock);
            // A notification posted too early ends this wait at once, and the observer has then
            // recorded the old order, which the comparisons at the end catch. When all is in order
            // the full 500 ms pass, so the three rounds take at least a second and a half.
            posted.wait_for(guard, std::chrono::milliseconds(500),
                            [&] { return heard.size() > heard_before; });
            // Released before finish, so that whatever it sets going can take the lock.
            guard.unlock();
            self->finish({}, nullptr);
        });
        model.pref_acc_queue.add_operation(hold);
        model.reorder_accounts(*order, [&](std::optional<VKOError> error) {
            EXPECT_FALSE(error);
            done = true;
        });
        model.pref_acc_queue.wait_until_all_operations_finished();
        // The completion has to have run by the time the queue counts as finished.
        ASSERT_TRUE(done);
        // The notification is posted on its own queue.
        VKOPreferenceData::shared().queue_noty.sync([] {});
    }
    EXPECT_EQ(stored_order(), named({2, 1, 0}));
    std::lock_guard guard(lock);
    // One notification per drop, no more and no fewer, the unchanged third one included.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0], named({1, 2, 0}));
    EXPECT_EQ(heard[1], named({2, 1, 0}));
    EXPECT_EQ(heard[2], named({2, 1, 0}));
}

}  // namespace
}  // namespace kova_test
