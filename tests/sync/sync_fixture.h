// The synchronisation tests' world: a fresh store with the two Gmail
// accounts of the fake signed in at the loopback fake of Google, the store as the default stack
// of the data operations, and helpers to run operations and read what the
// fake received and what the process logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/google/authorization_archive.h"
#include "platform/operation/operation_queue.h"
#include "sync/folder_list_operations.h"
#include "sync/folder_unroll.h"
#include "sync/refresh_folder_operations.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"
#include "tests/operations/operation_fixture.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {

// Times of the sync scenarios in milliseconds: one minute, and 2024-04-01
// 00:00 UTC, later than every seeded message.
inline constexpr std::int64_t k_minute = 60'000;
inline constexpr std::int64_t k_start = 1'711'929'600'000;
// The account most scenarios sync.
inline const std::string k_carol = "carol@example.net";

class SyncTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        captured_log();
        VKOLogger::shared().flush();
        first_log_line_ = captured_log().lines().size();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        platform::entity::stack::set_default_stack(store_);
        write([&](transaction& tx) {
            ann = signed_in(tx, "ann@example.com", 0);
            carol = signed_in(tx, "carol@example.net", 1);
        });
    }

    void TearDown() override {
        VKORefreshListingFactory::set_thread_list_sync({});
        VKORefreshListingFactory::set_search_listing({});
        platform::entity::stack::set_default_stack(nullptr);
        fake.stop();
        MailStoreTest::TearDown();
    }

    // A Gmail account signed in at the fake, without folders.
    std::shared_ptr<VKOAccount> signed_in(transaction& tx, const std::string& mail, int order,
                                          account_state state = account_state::enabled) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail(mail);
        account->set_order(static_cast<std::int16_t>(order));
        account->set_accountType(raw_value(account_type::gmail));
        account->set_accountState(raw_value(state));
        platform::google::AuthorizationState grant;
        grant.access_token = fake.issue_token(mail);
        grant.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        grant.user_email = mail;
        auto bytes = platform::google::archive_authorization(grant);
        account->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        return account;
    }

    std::shared_ptr<VKOAccountShadow> shadow_of(const std::shared_ptr<VKOAccount>& account) {
        std::shared_ptr<VKOAccountShadow> out;
        write([&](transaction& tx) {
            out = std::make_shared<VKOAccountShadow>(std::static_pointer_cast<VKOAccount>(
                tx.object_with_id(account->entity(), account->row_id())));
        });
        return out;
    }

    std::shared_ptr<VKOFolderShadow> shadow_of(const std::shared_ptr<VKOFolder>& folder) {
        std::shared_ptr<VKOFolderShadow> out;
        write([&](transaction& tx) {
            out = std::make_shared<VKOFolderShadow>(existing_in(tx, folder));
        });
        return out;
    }

    // The account's folder list, run to its end.
    std::shared_ptr<VKOListFoldersConnOperation> list_folders(
        const std::shared_ptr<VKOAccount>& account, bool counters = true) {
        auto op = std::make_shared<VKOListFoldersConnOperation>();
        op->account_shadow = shadow_of(account);
        op->calculate_counters = counters;
        run(op);
        return op;
    }

    // Runs the operations to their ends.
    void run(const VKOOperationList& ops) {
        std::vector<std::shared_ptr<platform::operation>> plain(ops.begin(), ops.end());
        queue.add_operations(plain, true);
    }
    void run(const std::shared_ptr<VKOBaseOperation>& op) { run(VKOOperationList{op}); }

    // The Gmail requests the fake received, batch parts included.
    std::vector<fake_google::journal_entry> requests(const std::string& method,
                                                     const std::string& path_part) {
        std::vector<fake_google::journal_entry> out;
        for (auto& e : fake.journal().entries())
            if (e.method == method && e.path.find(path_part) != std::string::npos) out.push_back(e);
        return out;
    }

    // What the process logged since the test began.
    std::vector<std::string> logged() {
        VKOLogger::shared().flush();
        auto all = captured_log().lines();
        std::vector<std::string> out;
        for (auto i = first_log_line_; i < all.size(); ++i) out.push_back(all[i].text);
        return out;
    }
    std::size_t logged_count(const std::string& text) {
        auto lines = logged();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    struct posted {
        std::string id, thread;
    };

    // A message arriving in the fake's mailbox; with `thread` a reply in it.
    posted post(const std::string& mail, const std::string& subject,
                std::vector<std::string> labels, std::int64_t when,
                const std::string& thread = {}) {
        static int serial = 0;
        std::string raw = "From: Bob <bob@example.org>\r\nTo: " + mail + "\r\nSubject: " + subject +
                          "\r\nMessage-ID: <m" + std::to_string(++serial) +
                          "@example.org>\r\nContent-Type: text/plain\r\n\r\nHello.\r\n";
        return fake.with_state([&](fake_google::fake_state& s) {
            const auto& m = s.account(mail).insert_message(raw, labels, when, thread);
            return posted{m.id, m.thread_id};
        });
    }
    std::shared_ptr<VKOFolder> folder_of(const std::shared_ptr<VKOAccount>& account,
                                         const std::string& label) {
        std::shared_ptr<VKOFolder> out;
        write([&](transaction& tx) {
            for (auto& f : existing_in(tx, account)->folders())
                if (f->gmailLabelId() == label) out = f;
        });
        return out;
    }

    // The label id the fake gave a label name in the account.
    std::string label_id(const std::string& mail, const std::string& name) {
        return fake.with_state([&](fake_google::fake_state& s) {
            for (const auto* label : s.account(mail).labels())
                if (label->name == name) return label->id;
            return std::string();
        });
    }

    fake_google::fake_server fake;
    // Both accounts of the fake, signed in, enabled, without folders.
    std::shared_ptr<VKOAccount> ann, carol;
    platform::operation_queue queue{"sync_test", platform::operation_queue::unlimited};
    std::size_t first_log_line_ = 0;
};

}  // namespace kova_test
