// The action tests against the loopback fake of Google: one signed-in
// account, threads kept alike at the fake and in the store, rows built by
// hand, and what the fake and the store hold afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "actions/action_remote_operations.h"
#include "google/gmail_utility.h"
#include "google/sign_in_refusals.h"
#include "platform/google/authorization_archive.h"
#include "sync/folder_info_operations.h"
#include "tests/actions/action_fixture.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace kova_test {

using platform::entity::key;

class RemoteActionTest : public ActionStoreTest {
  protected:
    static inline const std::string mail = "ann@example.com";

    void SetUp() override {
        ActionStoreTest::SetUp();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        // Each test's account is new: no refusal of an earlier test's holds.
        VKOSignInRefusals::clear();
        register_remote_action_operations();
        write([&](transaction& tx) { account_ = signed_in(tx, mail); });
    }

    // An account with its folders and a grant the fake accepts.
    std::shared_ptr<VKOAccount> signed_in(transaction& tx, const std::string& address) {
        auto account = make_account(tx, address);
        platform::google::AuthorizationState grant;
        grant.access_token = fake.issue_token(address);
        grant.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        grant.user_email = address;
        auto bytes = platform::google::archive_authorization(grant);
        account->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        return account;
    }

    void TearDown() override {
        // Counter refreshes queued by an action talk to this fake and store.
        folder_info_queue().wait_until_all_operations_finished();
        fake.stop();
        ActionStoreTest::TearDown();
    }

    // A thread of `count` messages at the fake and in the store, unread in
    // the inbox unless other labels (and their folder types) are given.
    std::string add_thread(int count, std::vector<std::string> labels = {"INBOX", "UNREAD"},
                           std::initializer_list<folder_type> types = {folder_type::inbox,
                                                                       folder_type::unread}) {
        std::string thread_id;
        for (int i = 0; i < count; ++i) {
            auto [id, tid] = fake.with_state([&](fake_google::fake_state& s) {
                auto& m = s.account(mail).insert_message("From: bob@example.org\r\nTo: " + mail +
                                                             "\r\nSubject: s\r\n\r\nbody " +
                                                             std::to_string(i) + "\r\n",
                                                         labels, std::nullopt, thread_id);
                return std::pair{m.id, m.thread_id};
            });
            thread_id = tid;
            write([&](transaction& tx) {
                auto m = add_message(tx, VKOActionUtility::in_transaction(tx, account_), tid,
                                     at() + std::chrono::minutes(i), types);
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

    // The ids of the fake's messages with the label.
    std::set<std::string> fake_ids(const std::string& label) {
        return fake.with_state([&](fake_google::fake_state& s) {
            std::set<std::string> out;
            fake_google::list_request all{.label_ids = {label}, .max_results = 1000};
            for (auto* m : s.account(mail).list_messages(all).items) out.insert(m->id);
            return out;
        });
    }
    // The ids of the stored messages in the account's folder of the label.
    std::set<std::string> store_ids(const std::string& label) {
        std::set<std::string> out;
        write([&](transaction& tx) {
            for (auto& m : tx.fetch<VKOMessage>())
                for (auto& f : m->folders())
                    if (f->gmailLabelId() == label) out.insert(m->gmailMessageId().value_or(""));
        });
        return out;
    }
    // Requests other than the batch envelopes, as "METHOD path".
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto& e : fake.journal().entries())
            if (e.path.find("/batch") == std::string::npos) out.push_back(e.method + " " + e.path);
        return out;
    }

    fake_google::fake_server fake;
    std::shared_ptr<VKOAccount> account_;
};

}  // namespace kova_test
