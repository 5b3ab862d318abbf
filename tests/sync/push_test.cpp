// Push registration: on this platform it completes in the store, so that the
// IDLE supervisor watches exactly the accounts whose push is on.
#include <gtest/gtest.h>

#include "sync/idle_manager.h"
#include "sync/push_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

class PushTest : public SyncTest {};

TEST_F(PushTest, ARequestStoresTheStateTheSupervisorWatches) {
    struct row {
        push_condition requested;
        push_condition stored;
    };
    const std::vector<row> table = {
        {push_condition::p_add, push_condition::p_done},
        {push_condition::p_done, push_condition::p_done},
        {push_condition::p_remove, push_condition::p_none},
        {push_condition::p_none, push_condition::p_none},
    };
    for (auto [requested, stored] : table) {
        write([&](transaction& tx) {
            existing_in(tx, ann)->set_gmailWatchExpirationDate(std::chrono::system_clock::now());
        });
        auto op = std::make_shared<VKOPushAccountOperation>();
        op->account_shadow = shadow_of(ann);
        op->account_shadow->push_state = requested;
        run(op);
        ASSERT_FALSE(op->error()) << static_cast<int>(requested);
        write([&](transaction& tx) {
            auto account = existing_in(tx, ann);
            EXPECT_EQ(account->pushState(), raw_value(stored)) << static_cast<int>(requested);
            EXPECT_EQ(VKOIdleManager::qualifies(*account), stored == push_condition::p_done);
            EXPECT_EQ(account->gmailWatchExpirationDate().has_value(),
                      stored == push_condition::p_done);
        });
    }

    auto orphan = std::make_shared<VKOPushAccountOperation>();
    run(orphan);
    ASSERT_TRUE(orphan->error());
    EXPECT_TRUE(orphan->error()->is(data_error::missing_account));
}

}  // namespace
}  // namespace kova_test
