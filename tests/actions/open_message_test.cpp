#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "actions/action_manager.h"
#include "actions/action_open_message_operation.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "store/message_utility.h"
#include "tests/actions/remote_fixture.h"
#include "tests/support/main_loop.h"

namespace {

using kova_test::transaction;
using platform::entity::key;

class OpenMessageTest : public kova_test::RemoteActionTest {
  protected:
    void SetUp() override {
        RemoteActionTest::SetUp();
        register_open_message_operation();
        VKOImportHooks::set_contact_ranker([this](VKOMessage& m, contact_rank event, transaction&) {
            std::lock_guard lock(mutex_);
            ranked_.emplace_back(m.gmailMessageId().value_or(""), event);
        });
        auto manager = VKOActionManager::shared();
        manager->selected_folder = [this] {
            return std::dynamic_pointer_cast<VKOFolder>(
                platform::entity::main_context::shared()->objects().object_with_id(
                    inbox_->entity(), inbox_->row_id()));
        };
        write([&](transaction& tx) {
            inbox_ = folder(VKOActionUtility::in_transaction(tx, account_), folder_type::inbox);
        });
    }
    void TearDown() override {
        auto manager = VKOActionManager::shared();
        kova_test::run_until([&] {
            return manager->action_local_queue.operation_count() == 0 &&
                   manager->action_remote_queue.operation_count() == 0;
        });
        manager->selected_folder = nullptr;
        VKOImportHooks::set_contact_ranker({});
        platform::entity::main_context::release_shared();
        RemoteActionTest::TearDown();
    }

    // The open row of the threads, given in the inbox.
    std::shared_ptr<VKOAction> open_row(const std::vector<std::string>& threads) {
        auto row = action(vko_action_type::open_message, threads, {}, {}, {});
        write([&](transaction& tx) {
            auto r = VKOActionUtility::in_transaction(tx, row);
            r->set_action_current_folder(VKOActionUtility::in_transaction(tx, inbox_));
            // The order of the request, whatever the store's order.
            auto stored = r->action_threads();
            for (auto& t : stored) r->remove_action_threads(t);
            for (auto& id : threads)
                for (auto& t : stored)
                    if (t->gmailThreadId() == id) r->add_action_threads(t);
        });
        return row;
    }

    struct message_marks {
        std::int16_t opened;
        std::int16_t unread;
    };
    std::map<std::string, message_marks> marks(const std::string& thread_id) {
        return read<std::map<std::string, message_marks>>([&](transaction& tx) {
            std::map<std::string, message_marks> out;
            for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == thread_id))
                out[m->gmailMessageId().value_or(m->zguid().value_or(""))] = {
                    static_cast<std::int16_t>(m->opened()), static_cast<std::int16_t>(m->unread())};
            return out;
        });
    }
    template <class T>
    T read(const std::function<T(transaction&)>& body) {
        T out{};
        write([&](transaction& tx) { out = body(tx); });
        return out;
    }
    std::vector<std::pair<std::string, contact_rank>> ranked() {
        std::lock_guard lock(mutex_);
        return ranked_;
    }
    std::size_t read_requests(const std::string& thread_id) {
        return parts("/threads/" + thread_id + "/modify").size();
    }
    std::string latest_id(const std::string& thread_id) {
        return read<std::string>([&](transaction& tx) {
            auto m = tx.fetch<VKOMessage>(key("gmailThreadId") == thread_id);
            std::ranges::sort(m, {}, [](auto& x) { return *x->date(); });
            return m.back()->gmailMessageId().value_or("");
        });
    }

    std::shared_ptr<VKOFolder> inbox_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, contact_rank>> ranked_;
};

TEST_F(OpenMessageTest, AReadThreadIsLeftAloneButItsMessageRanked) {
    auto thread = add_thread(2, {"INBOX"}, {folder_type::inbox});
    auto row = open_row({thread});
    run_action(row);
    for (auto& [id, m] : marks(thread)) {
        EXPECT_EQ(m.opened, 0) << id;
        EXPECT_EQ(m.unread, 0) << id;
    }
    EXPECT_EQ(ranked(), (std::vector<std::pair<std::string, contact_rank>>{
                            {latest_id(thread), contact_rank::rank_open}}));
    EXPECT_EQ(state_and_no_run(row).first, raw_value(vko_action_run_state::done));
    kova_test::run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(read_requests(thread), 0u);
}

TEST_F(OpenMessageTest, AnUnreadThreadIsOpenedOnEveryMessageAndReadOnceAtGmail) {
    auto thread = add_thread(3);
    const auto most = std::numeric_limits<std::int16_t>::max();
    write([&](transaction& tx) {
        auto messages = tx.fetch<VKOMessage>(key("gmailThreadId") == thread);
        messages.front()->set_opened(most);
        messages.back()->set_unread(0);  // read already, opened all the same
    });
    auto before = marks(thread);
    run_action(open_row({thread}));
    for (auto& [id, m] : marks(thread)) {
        EXPECT_EQ(m.opened, before[id].opened == most ? most : before[id].opened + 1) << id;
        EXPECT_EQ(m.unread, 0) << id;
    }
    ASSERT_TRUE(kova_test::run_until([&] {
        for (auto& [id, labels] : fake_labels(thread))
            if (std::ranges::count(labels, "UNREAD")) return false;
        return true;
    }));
    EXPECT_EQ(read_requests(thread), 1u);
}

TEST_F(OpenMessageTest, ALocallyDeletedDraftIsNotCounted) {
    auto thread = add_thread(1);
    std::shared_ptr<VKOLocalMessage> draft;
    write([&](transaction& tx) {
        draft = add_message<VKOLocalMessage>(tx, VKOActionUtility::in_transaction(tx, account_),
                                             thread, kova_test::at(),
                                             {folder_type::inbox, folder_type::unread});
        draft->set_local_deleted_draft(1);
    });
    run_action(open_row({thread}));
    write([&](transaction& tx) {
        auto d = VKOActionUtility::in_transaction(tx, draft);
        EXPECT_EQ(d->opened(), 0);
        EXPECT_EQ(d->unread(), 1);
    });
}

TEST_F(OpenMessageTest, ThreadsAreOpenedInOrderAndAGoneThreadStopsTheRest) {
    auto gone = add_thread(1);
    auto later = add_thread(1);
    auto row = open_row({gone, later});
    auto shadow = read<std::shared_ptr<VKOActionShadow>>([&](transaction& tx) {
        return std::make_shared<VKOActionShadow>(VKOActionUtility::in_transaction(tx, row));
    });
    write([&](transaction& tx) {
        for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == gone))
            VKOMessageUtility::delete_message(m, tx);
    });
    auto batch = std::make_shared<VKOActionMultipleRunOperation>();
    batch->action_multiple_shadow = VKOActionShadowList{shadow};
    run(batch);
    EXPECT_EQ(state_and_no_run(row).first, raw_value(vko_action_run_state::failed));
    for (auto& [id, m] : marks(later)) EXPECT_EQ(m.unread, 1) << id;
}

TEST_F(OpenMessageTest, AThreadWithNothingToRankFailsTheActionAndStopsTheRest) {
    // A thread row that shows no message.
    write([&](transaction& tx) {
        auto empty = tx.insert<VKOThread>();
        empty->set_account(VKOActionUtility::in_transaction(tx, account_));
        empty->set_gmailThreadId("e0e0e0e0e0e0e0e0");
    });
    auto unread = add_thread(1);
    auto row = open_row({"e0e0e0e0e0e0e0e0", unread});
    run_action(row);
    EXPECT_EQ(state_and_no_run(row).first, raw_value(vko_action_run_state::failed));
    with_row(row, [](VKOAction& r) {
        EXPECT_EQ(r.action_error(), VKOError(data_error::missing_message).localized_description());
    });
    for (auto& [id, m] : marks(unread)) {
        EXPECT_EQ(m.opened, 0) << id;
        EXPECT_EQ(m.unread, 1) << id;
    }
}

TEST_F(OpenMessageTest, AThreadReadBeforeTheMarkLeavesIsNotMarkedAgain) {
    auto thread = add_thread(2);
    run_action(open_row({thread}));
    // Read at Gmail meanwhile, and learnt by a sync, before the main loop
    // hands the mark over.
    write([&](transaction& tx) {
        for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == thread))
            VKOMessageUtility::remove_folder(*m, folder(m->account(), folder_type::unread), tx);
    });
    // The hand-over and the command it may give each take one turn of the
    // main loop.
    bool turned = false;
    platform::main_queue().async([&] { platform::main_queue().async([&] { turned = true; }); });
    ASSERT_TRUE(kova_test::run_until([&] { return turned; }));
    VKOActionManager::shared()->action_local_queue.wait_until_all_operations_finished();
    EXPECT_EQ(read<std::int64_t>([](transaction& tx) {
                  return tx.count<VKOAction>(
                      key("action_type") ==
                      std::string(action_type_raw_value(vko_action_type::mark_as_read)));
              }),
              0);
}

TEST_F(OpenMessageTest, AnActionWithoutThreadsIsDone) {
    auto row = open_row({});
    run_action(row);
    EXPECT_EQ(state_and_no_run(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(ranked().empty());
}

}  // namespace
