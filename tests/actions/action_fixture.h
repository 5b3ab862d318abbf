// A mail store for the action tests, set as the default store while the test
// runs, with fake action operations whose outcome each test chooses.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/operations/chain.h"
#include "actions/action_create_data_operation.h"
#include "actions/action_engine.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "sync/list_sync_thread_operations.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {

// The run states as the tests read them from stored rows.
namespace stored_run_state {
inline constexpr std::int16_t created = raw_value(vko_action_run_state::created);
inline constexpr std::int16_t running = raw_value(vko_action_run_state::running);
inline constexpr std::int16_t retryng = raw_value(vko_action_run_state::retryng);
inline constexpr std::int16_t done = raw_value(vko_action_run_state::done);
inline constexpr std::int16_t failed = raw_value(vko_action_run_state::failed);
inline constexpr std::int16_t canceled = raw_value(vko_action_run_state::canceled);
}  // namespace stored_run_state

enum class fake_outcome { succeed, fail, cancel, fail_locally };

// What the fake operations did, in order: "<type> <targets>" per completed
// local change.
class fake_journal {
  public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string journal_line(const VKOActionShadow& shadow) {
    return std::string(action_type_raw_value(shadow.act_type)) + " " +
           std::to_string(shadow.thread_shadow.size());
}

// Stands for a Gmail request.
class FakeRequest : public VKOBaseOperation {
  public:
    explicit FakeRequest(fake_outcome outcome) : outcome_(outcome) {}
    void execute() override {
        if (outcome_ == fake_outcome::fail) throw VKOError(gmail_error::no_query);
        if (outcome_ == fake_outcome::cancel) {
            cancel_op(true);
            return;
        }
        finish(std::string("answer"), nullptr);
    }

  private:
    fake_outcome outcome_;
};

class FakeComplete : public VKOActionGenericCompleteDataOperation {
  public:
    FakeComplete(fake_outcome outcome, fake_journal& journal)
        : outcome_(outcome), journal_(journal) {}
    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction&) override {
        if (outcome_ == fake_outcome::fail_locally) throw VKOError(data_error::missing_thread);
        journal_.add(journal_line(*shadow));
    }

  private:
    fake_outcome outcome_;
    fake_journal& journal_;
};

class FakeAction : public VKOActionGenericOperation {
  public:
    FakeAction(fake_outcome outcome, fake_journal& journal)
        : outcome_(outcome), journal_(journal) {}
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override {
        auto request = std::make_shared<FakeRequest>(outcome_);
        auto complete = std::make_shared<FakeComplete>(outcome_, journal_);
        complete->action_shadow = shadow;
        run_children({request, complete}, chain_mode::op_class, typeid(FakeComplete));
    }

  private:
    fake_outcome outcome_;
    fake_journal& journal_;
};

class ActionStoreTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        platform::entity::stack::set_default_stack(store_);
    }
    void TearDown() override {
        // A final failure looks its threads up again after the test's run
        // ended; that look-up reads this test's store.
        VKOActionSettledSync::wait_for_lookups();
        for (auto type : registered_) VKOActionOperationTable::unregister_operation(type);
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }

    void fake_operation(vko_action_type type, fake_outcome outcome) {
        registered_.push_back(type);
        VKOActionOperationTable::register_operation(
            type, [this, outcome] { return std::make_shared<FakeAction>(outcome, journal_); });
    }

    // Runs an operation to its end.
    static void run(const std::shared_ptr<VKOBaseOperation>& op) {
        platform::operation_queue queue;
        queue.add_operations({op}, true);
    }

    // The snapshots a creation operation returns for the request.
    std::shared_ptr<VKOActionCreateDataOperation> create(
        const std::shared_ptr<VKORunActionInfo>& info) {
        auto op = std::make_shared<VKOActionCreateDataOperation>();
        op->info = info;
        run(op);
        return op;
    }

    std::int64_t action_count() {
        std::int64_t n = 0;
        write([&](transaction& tx) { n = tx.count<VKOAction>(); });
        return n;
    }

    // The row again, read in a transaction of its own.
    template <class Check>
    void with_row(const std::shared_ptr<VKOAction>& row, Check check) {
        write([&](transaction& tx) {
            auto mine = VKOActionUtility::in_transaction(tx, row);
            ASSERT_TRUE(mine);
            check(*mine);
        });
    }

    static std::string labels_of(const std::vector<std::shared_ptr<VKOFolder>>& folders) {
        std::string out;
        for (auto& f : folders) out += (out.empty() ? "" : " ") + f->gmailLabelId().value_or("?");
        return out;
    }

    fake_journal journal_;
    std::vector<vko_action_type> registered_;
};

// One account with one inbox thread, and rows built by hand on it.
class ActionRowTest : public ActionStoreTest {
  protected:
    void SetUp() override {
        ActionStoreTest::SetUp();
        write([&](transaction& tx) {
            account_ = make_account(tx, "a@example.com");
            thread_ = add_message(tx, account_, "t", at(), {folder_type::inbox})->thread();
        });
    }

    // A row of the type on the test thread (of `account` when given, else
    // the test account's), under `parent` when given; group types group.
    std::shared_ptr<VKOAction> insert(transaction& tx, vko_action_type type,
                                      const std::shared_ptr<VKOAction>& parent = nullptr,
                                      const std::shared_ptr<VKOAccount>& account = nullptr) {
        auto row = tx.insert<VKOAction>();
        row->set_action_type(std::string(action_type_raw_value(type)));
        row->set_action_account(VKOActionUtility::in_transaction(tx, account ? account : account_));
        if (type == vko_action_type::act_group || type == vko_action_type::act_account_group)
            row->set_action_group(1);
        else
            row->add_action_threads(VKOActionUtility::in_transaction(tx, thread_));
        if (parent) {
            row->set_parent_action(parent);
            row->set_action_has_parent(1);
        }
        return row;
    }

    std::shared_ptr<VKOAccount> account_;
    std::shared_ptr<VKOThread> thread_;
};

}  // namespace kova_test
