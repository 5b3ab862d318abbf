// The label actions against the loopback fake of Google: what is sent, and
// that the store changes exactly for the items Gmail has answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "actions/action_remote_operations.h"
#include "google/gmail_utility.h"
#include "platform/google/authorization_archive.h"
#include "tests/actions/action_fixture.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace kova_test {
namespace {

using platform::entity::key;

const std::string mail = "ann@example.com";

class RemoteActionTest : public ActionStoreTest {
  protected:
    void SetUp() override {
        ActionStoreTest::SetUp();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        register_remote_action_operations();
        write([&](transaction& tx) {
            account_ = make_account(tx, mail);
            platform::google::AuthorizationState grant;
            grant.access_token = fake.issue_token(mail);
            grant.access_token_expiration =
                std::chrono::system_clock::now() + std::chrono::hours(1);
            grant.user_email = mail;
            auto bytes = platform::google::archive_authorization(grant);
            account_->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        });
    }

    void TearDown() override {
        fake.stop();
        ActionStoreTest::TearDown();
    }

    // A thread of `count` unread inbox messages at the fake and in the store.
    std::string add_thread(int count) {
        std::string thread_id;
        for (int i = 0; i < count; ++i) {
            auto [id, tid] = fake.with_state([&](fake_google::fake_state& s) {
                auto& m = s.account(mail).insert_message(
                    "From: bob@example.org\r\nTo: " + mail + "\r\nSubject: s\r\n\r\nbody " +
                        std::to_string(i) + "\r\n",
                    {"INBOX", "UNREAD"}, std::nullopt, thread_id);
                return std::pair{m.id, m.thread_id};
            });
            thread_id = tid;
            write([&](transaction& tx) {
                auto m = add_message(tx, VKOActionUtility::in_transaction(tx, account_), tid,
                                     at() + std::chrono::minutes(i),
                                     {folder_type::inbox, folder_type::unread});
                m->set_gmailMessageId(id);
            });
        }
        return thread_id;
    }

    // A row of the type on the threads (or, with `messages`, the messages),
    // removing and adding the folders of the label ids.
    std::shared_ptr<VKOAction> action(vko_action_type type, const std::vector<std::string>& threads,
                                      const std::vector<std::string>& messages,
                                      const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) {
        std::shared_ptr<VKOAction> row;
        write([&](transaction& tx) {
            auto account = VKOActionUtility::in_transaction(tx, account_);
            row = tx.insert<VKOAction>();
            row->set_action_type(std::string(action_type_raw_value(type)));
            row->set_action_account(account);
            row->set_action_is_retryable(1);
            for (auto& t : tx.fetch<VKOThread>(key("account") == account))
                if (std::ranges::count(threads, t->gmailThreadId().value_or("")))
                    row->add_action_threads(t);
            for (auto& m : tx.fetch<VKOMessage>(key("account") == account))
                if (std::ranges::count(messages, m->gmailMessageId().value_or("")))
                    row->add_action_messages(m);
            for (auto& f : folders_for_label_ids(add, *account)) row->add_action_folders_add(f);
            for (auto& f : folders_for_label_ids(remove, *account))
                row->add_action_folders_remove(f);
        });
        return row;
    }

    void run_action(const std::shared_ptr<VKOAction>& row) {
        VKOActionShadowList shadows;
        write([&](transaction& tx) {
            shadows.push_back(
                std::make_shared<VKOActionShadow>(VKOActionUtility::in_transaction(tx, row)));
        });
        auto batch = std::make_shared<VKOActionMultipleRunOperation>();
        batch->action_multiple_shadow = shadows;
        run(batch);
    }

    // The sorted label ids of each message of the thread, at the fake and in
    // the store, keyed by message id.
    using labels_by_message = std::map<std::string, std::vector<std::string>>;
    labels_by_message fake_labels(const std::string& thread_id) {
        return fake.with_state([&](fake_google::fake_state& s) {
            labels_by_message out;
            auto& box = s.account(mail);
            for (auto& id : box.thread(thread_id).message_ids) {
                auto labels = box.message(id).label_ids;
                std::ranges::sort(labels);
                out[id] = labels;
            }
            return out;
        });
    }
    labels_by_message store_labels(const std::string& thread_id) {
        labels_by_message out;
        write([&](transaction& tx) {
            for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == thread_id)) {
                std::vector<std::string> labels;
                for (auto& f : m->folders()) labels.push_back(f->gmailLabelId().value_or(""));
                std::ranges::sort(labels);
                out[m->gmailMessageId().value_or("")] = labels;
            }
        });
        return out;
    }

    std::vector<fake_google::journal_entry> parts(const std::string& path_part) {
        std::vector<fake_google::journal_entry> out;
        for (auto& e : fake.journal().entries())
            if (e.batch_part && e.path.find(path_part) != std::string::npos) out.push_back(e);
        return out;
    }

    std::pair<std::int16_t, std::int16_t> state_and_no_run(const std::shared_ptr<VKOAction>& row) {
        std::pair<std::int16_t, std::int16_t> out;
        with_row(row, [&](VKOAction& r) { out = {r.action_run_state(), r.action_no_run()}; });
        return out;
    }

    fake_google::fake_server fake;
    std::shared_ptr<VKOAccount> account_;
};

const auto done = raw_value(vko_action_run_state::done);
const auto failed = raw_value(vko_action_run_state::failed);

TEST_F(RemoteActionTest, ArchivingAThreadSendsOneThreadModifyAndChangesTheStoreAfterTheAnswer) {
    auto thread = add_thread(3);
    auto row = action(vko_action_type::archive, {thread}, {}, {}, {"INBOX"});
    run_action(row);

    auto sent = parts("/threads/" + thread + "/modify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["removeLabelIds"],
              nlohmann::json::array({"INBOX"}));
    EXPECT_TRUE(parts("/messages/").empty());
    auto after = store_labels(thread);
    ASSERT_EQ(after.size(), 3u);
    for (auto& [id, labels] : after) EXPECT_EQ(labels, std::vector<std::string>{"UNREAD"}) << id;
    EXPECT_EQ(after, fake_labels(thread));
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

TEST_F(RemoteActionTest, MessageModeChangesExactlyTheNamedMessages) {
    auto thread = add_thread(3);
    auto ids = fake.with_state(
        [&](fake_google::fake_state& s) { return s.account(mail).thread(thread).message_ids; });
    auto row = action(vko_action_type::mark_as_read, {}, {ids[0], ids[2]}, {}, {"UNREAD"});
    run_action(row);

    EXPECT_EQ(parts("/messages/").size(), 2u);
    EXPECT_TRUE(parts("/threads/").empty());
    auto after = store_labels(thread);
    EXPECT_EQ(after[ids[0]], std::vector<std::string>{"INBOX"});
    EXPECT_EQ(after[ids[1]], (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(after[ids[2]], std::vector<std::string>{"INBOX"});
    EXPECT_EQ(after, fake_labels(thread));
}

TEST_F(RemoteActionTest, AHalfFailedBatchAppliesExactlyTheAnsweredItems) {
    auto ok = add_thread(1);
    auto broken = add_thread(2);
    auto gone = add_thread(1);
    fake.with_state([&](fake_google::fake_state& s) { s.account(mail).delete_thread(gone); });
    fake.failures().add({.method = "POST",
                         .path_pattern = ".*/threads/" + broken + "/modify",
                         .status = 500,
                         .scope = fake_google::failure_scope::batch_part});
    auto row = action(vko_action_type::archive, {ok, broken, gone}, {}, {}, {"INBOX"});
    run_action(row);

    EXPECT_EQ(parts("/modify").size(), 3u);
    EXPECT_EQ(store_labels(ok).begin()->second, std::vector<std::string>{"UNREAD"});
    EXPECT_EQ(store_labels(gone).begin()->second, std::vector<std::string>{"UNREAD"});
    for (auto& [id, labels] : store_labels(broken))
        EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"})) << id;
    EXPECT_EQ(store_labels(ok), fake_labels(ok));
    EXPECT_EQ(store_labels(broken), fake_labels(broken));
    // Kept runnable, to be retried.
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));
}

TEST_F(RemoteActionTest, AFailedRequestChangesNothingAndAtFiveTriesFailsForGood) {
    auto thread = add_thread(2);
    fake.failures().add({.path_pattern = "/batch.*", .status = 403, .times = -1});
    auto row = action(vko_action_type::archive, {thread}, {}, {}, {"INBOX"});
    write([&](transaction& tx) { VKOActionUtility::in_transaction(tx, row)->set_action_retry(5); });
    run_action(row);

    for (auto& [id, labels] : store_labels(thread))
        EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"})) << id;
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{1}));
}

TEST_F(RemoteActionTest, TrashLeavesTheAnsweredMessagesInTheTrashFolderOnly) {
    auto thread = add_thread(2);
    auto refused = add_thread(1);
    fake.failures().add({.method = "POST",
                         .path_pattern = ".*/threads/" + refused + "/trash",
                         .status = 503,
                         .scope = fake_google::failure_scope::batch_part});
    auto row = action(vko_action_type::trash, {thread, refused}, {}, {}, {});
    run_action(row);

    EXPECT_EQ(parts("/trash").size(), 2u);
    for (auto& [id, labels] : store_labels(thread))
        EXPECT_EQ(labels, std::vector<std::string>{"TRASH"}) << id;
    write([&](transaction& tx) {
        for (auto& m : tx.fetch<VKOMessage>(key("gmailThreadId") == thread))
            EXPECT_EQ(m->trash(), 1);
    });
    EXPECT_EQ(store_labels(refused).begin()->second, (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));
}

TEST_F(RemoteActionTest, DeleteRemovesOnlyTheAnsweredItemsOfTheAction) {
    auto doomed = add_thread(2);
    auto refused = add_thread(1);
    auto bystander = add_thread(1);
    fake.failures().add({.method = "DELETE",
                         .path_pattern = ".*/threads/" + refused,
                         .status = 500,
                         .scope = fake_google::failure_scope::batch_part});
    auto row = action(vko_action_type::delete_, {doomed, refused}, {}, {}, {});
    run_action(row);

    EXPECT_TRUE(store_labels(doomed).empty());
    EXPECT_EQ(store_labels(refused), fake_labels(refused));
    EXPECT_EQ(store_labels(bystander), fake_labels(bystander));
    EXPECT_EQ(store_labels(refused).size(), 1u);
    EXPECT_EQ(state_and_no_run(row), std::pair(failed, std::int16_t{0}));

    // The retry sends what is left of the action; the bystander stays.
    fake.journal().clear();
    run_action(row);
    EXPECT_EQ(parts("/threads/").size(), 1u);
    EXPECT_TRUE(store_labels(refused).empty());
    EXPECT_EQ(store_labels(bystander).size(), 1u);
    EXPECT_EQ(state_and_no_run(row), std::pair(done, std::int16_t{1}));
}

}  // namespace
}  // namespace kova_test
