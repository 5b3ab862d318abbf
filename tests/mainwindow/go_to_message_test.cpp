/*
 * Runs the operation that jumps to one message and checks which account and thread it selects, and
 * when. The fixture fills a store with three messages in two accounts, puts a request on a queue
 * of its own and then pumps the main queue. Time comes from a clock the tests move by hand, so the
 * delay before the thread is selected can be checked to the millisecond. A listener records what
 * the account manager announces, to be compared with the manager's own state.
 */
#include <gtest/gtest.h>

#include "google/account_manager.h"
#include "mainwindow/interface/show_select_message_operation.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "store/model/model.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

namespace {

using kova_test::at;
using kova_test::transaction;

// Counts the selection changes the manager announces.
class Listener final : public VKOAccountManagerEventProtocol {
  public:
    // Both vectors grow by one in each call, so the same index in the two belongs to the same
    // announcement.
    std::vector<account_event_type> events;
    std::vector<bool> reveals;
    void account_event(const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
                       const std::vector<std::shared_ptr<VKOThread>>&, account_event_type event,
                       bool reveal) override {
        events.push_back(event);
        reveals.push_back(reveal);
    }
    int count(account_event_type e) const {
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

class GoToMessageTest : public kova_test::MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // The default stack and the clock are set outside this object, so TearDown has to take
        // them out again before the next test.
        platform::entity::stack::set_default_stack(store_);
        platform::set_clock(clock_);
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            auto inbox = add_message(tx, a, "t1", at(), {folder_type::inbox});
            inbox->set_gmailMessageId("g-inbox");
            auto archived = add_message(tx, a, "t2", at(1), {folder_type::all_mail});
            archived->set_gmailMessageId("g-archived");
            auto b = make_account(tx, "off@example.com");
            b->set_accountState(raw_value(account_state::disabled));
            auto off = add_message(tx, b, "t3", at(2), {folder_type::inbox});
            off->set_gmailMessageId("g-off");
            // The tests rely on this order: 0 is in the inbox, 1 only in all mail, 2 in the inbox
            // of the disabled account.
            zguids_ = {*inbox->zguid(), *archived->zguid(), *off->zguid()};
        });
        main_ = platform::entity::main_context::shared();
        manager_->multi_delegate.add(listener_);
    }
    void TearDown() override {
        platform::set_clock(nullptr);
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }

    // Runs one request and lets its main-thread steps happen, 400 ms apart.
    void go_to(std::optional<std::string> zguid, std::optional<std::string> mail = std::nullopt,
               std::optional<std::string> gmail_id = std::nullopt) {
        auto op = std::make_shared<VKOShowSelectMessageOperation>();
        op->zguid_message = std::move(zguid);
        op->gmail_message_mail = std::move(mail);
        op->gmail_message_id = std::move(gmail_id);
        op->account_manager = manager_;
        platform::operation_queue queue;
        queue.add_operations({op}, true);
        drain();
    }
    // Posts a marker block to the main queue and runs the loop until that block has run, which
    // gives blocks queued before it their turn.
    void drain() {
        bool flushed = false;
        platform::main_queue().async([&] { flushed = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
    }
    // Moves the clock; true when the selection changed within a short real wait.
    bool threads_told_after(std::chrono::milliseconds ms, int count) {
        // The count is the total since the test began, not the number of new announcements. A
        // false result costs the full 100 ms of real time.
        clock_->advance(ms);
        return kova_test::run_until(
            [&] { return listener_->count(account_event_type::threads_changed) == count; },
            std::chrono::milliseconds(100));
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    std::shared_ptr<platform::entity::main_context> main_;
    std::shared_ptr<VKOAccountManager> manager_ = std::make_shared<VKOAccountManager>();
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
    std::vector<std::string> zguids_;
};

TEST_F(GoToMessageTest, SelectsTheAccountThenTheThreadFourHundredMillisecondsLater) {
    go_to(zguids_[0], "off@example.com", "g-off");  // the zguid wins over address and id
    ASSERT_TRUE(manager_->my_selected_account());
    EXPECT_EQ(manager_->my_selected_account()->mail(), "a@example.com");
    EXPECT_TRUE(manager_->my_selected_threads().empty());
    // 399 ms is one short of the delay; the next call adds the missing 1 ms, which makes 400.
    EXPECT_FALSE(threads_told_after(std::chrono::milliseconds(399), 1));
    EXPECT_TRUE(threads_told_after(std::chrono::milliseconds(1), 1));
    ASSERT_EQ(manager_->my_selected_threads().size(), 1u);
    EXPECT_TRUE(listener_->reveals.back());

    // The same message again: the thread is already selected, nobody is told.
    go_to(std::nullopt, "A@example.com", "g-inbox");
    // One announcement is already recorded, so another would bring the total to 2 and end the wait
    // with true.
    EXPECT_FALSE(threads_told_after(std::chrono::milliseconds(400), 2));
}

TEST_F(GoToMessageTest, NothingHappensForADisabledAccountAnArchivedOrAMissingMessage) {
    go_to(zguids_[2]);
    go_to(zguids_[1]);
    go_to("no-such-zguid");
    go_to(std::nullopt, "nobody@example.com", "g-inbox");
    EXPECT_FALSE(threads_told_after(std::chrono::milliseconds(400), 1));
    EXPECT_FALSE(manager_->my_selected_account());
    // Events of each type land in this list, so its being empty rules out a change of account as
    // well as of threads.
    EXPECT_TRUE(listener_->events.empty());
}

}  // namespace
