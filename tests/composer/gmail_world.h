// Drafts of signed-in accounts against the loopback fake of Google: local
// drafts made by the composer's own draft utility, the action rows the
// composer queues for them, the action engine that runs those rows, and
// what the fake and the store hold afterwards.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "actions/action_open_message_operation.h"
#include "composer/drafts/draft_recipient_utility.h"
#include "composer/drafts/draft_utility.h"
#include "composer/send/send_draft_operation.h"
#include "composer_fixture.h"
#include "google/gmail_utility.h"
#include "people/people_services.h"
#include "platform/google/authorization_archive.h"
#include "store/in_transaction.h"
#include "store/shadow/action_shadow.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/multi_refresh_operation.h"
#include "sync/refresh_folder_operations.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"
#include "tests/fake_google/fake/util.h"

namespace kova_test {

class GmailDraftWorld : public ComposerTest {
  protected:
    static inline const std::string ann = "ann@example.com";
    static inline const std::string carol = "carol@example.net";

    void SetUp() override {
        ComposerTest::SetUp();
        fake.seed(fake_google::default_fixtures());
        fake.start();
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        register_draft_action_operations();
        install_contact_ranking();
        write([&](transaction& tx) {
            ann_ = signed_in(tx, ann);
            carol_ = signed_in(tx, carol);
        });
    }

    void TearDown() override {
        VKOImportHooks::set_contact_ranker({});
        VKORefreshListingFactory::set_thread_list_sync({});
        fake.stop();
        ComposerTest::TearDown();
    }

    std::shared_ptr<VKOAccount> signed_in(transaction& tx, const std::string& address) {
        auto account = make_account(tx, address);
        platform::google::AuthorizationState grant;
        grant.access_token = tokens_[address] = fake.issue_token(address);
        grant.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        grant.user_email = address;
        auto bytes = platform::google::archive_authorization(grant);
        account->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        return account;
    }

    // A draft of the account made as a composer makes it, to bob, with a
    // subject; a reply or forward of `replied` when given.
    std::shared_ptr<VKOLocalMessage> new_draft(const std::shared_ptr<VKOAccount>& account,
                                               composer_type type = composer_type::new_,
                                               const std::shared_ptr<VKOMessage>& replied = {}) {
        VKOComposerInfo info;
        info.type = type;
        info.reply_message = replied ? on_main(replied) : nullptr;
        info.selected_folder = folder(on_main(account), folder_type::inbox);
        std::shared_ptr<VKOLocalMessage> draft;
        write([&](transaction& tx) {
            draft = VKODraftUtility::create_draft(info, tx);
            // A reply keeps the subject made for it, so that Gmail threads it.
            if (type == composer_type::new_ || type == composer_type::forward) {
                draft->add_to(address(tx, "bob@example.org", "Bob"));
                draft->set_subject("Plans for Friday");
            }
            draft->set_html("<p>See you there</p>");
        });
        return draft;
    }

    // A message of the fake's mailbox of the account stored like a synced
    // one; its thread id is Gmail's.
    std::shared_ptr<VKOMessage> received(const std::shared_ptr<VKOAccount>& account,
                                         const std::string& mail) {
        auto [id, thread_id] = fake.with_state([&](fake_google::fake_state& s) {
            auto& m = s.account(mail).insert_message(
                "From: Bob <bob@example.org>\r\nTo: " + mail +
                    "\r\nSubject: Plans\r\nMessage-ID: <plans-1@example.org>\r\n\r\nFriday?\r\n",
                {"INBOX"});
            return std::pair{m.id, m.thread_id};
        });
        std::shared_ptr<VKOMessage> m;
        write([&](transaction& tx) {
            m = add_message(tx, in_transaction(tx, account), thread_id, at(), {folder_type::inbox});
            m->set_gmailMessageId(id);
            m->set_subject("Plans");
            m->set_from(address(tx, "bob@example.org", "Bob"));
            m->add_to(address(tx, mail, ""));
        });
        return m;
    }

    // The row the composer queues for the draft.
    std::shared_ptr<VKOAction> draft_action(const std::shared_ptr<VKOLocalMessage>& draft,
                                            vko_action_type type, std::int16_t delete_local = 0) {
        VKOLocalMessageInfo info(draft);
        info.delete_local = delete_local;
        std::shared_ptr<VKOAction> row;
        write([&](transaction& tx) {
            row = VKODraftRecipientUtility::create_send_draft_action(info, type, nullptr, tx);
        });
        return row;
    }

    std::shared_ptr<VKOActionShadow> shadow_of(const std::shared_ptr<VKOAction>& row) {
        return read<std::shared_ptr<VKOActionShadow>>([&](transaction& tx) {
            return std::make_shared<VKOActionShadow>(in_transaction(tx, row));
        });
    }

    // Runs snapshots taken beforehand as one batch of the engine.
    void run_shadows(const VKOActionShadowList& shadows) {
        auto batch = std::make_shared<VKOActionMultipleRunOperation>();
        batch->action_multiple_shadow = shadows;
        run(batch);
    }
    void run_action(const std::shared_ptr<VKOAction>& row) { run_shadows({shadow_of(row)}); }

    std::pair<std::int16_t, std::optional<std::string>> outcome(
        const std::shared_ptr<VKOAction>& row) {
        return read<std::pair<std::int16_t, std::optional<std::string>>>([&](transaction& tx) {
            auto r = in_transaction(tx, row);
            return std::pair{static_cast<std::int16_t>(r->action_run_state()), r->action_error()};
        });
    }

    std::int16_t no_run(const std::shared_ptr<VKOAction>& row) {
        return read<std::int16_t>([&](transaction& tx) {
            return static_cast<std::int16_t>(in_transaction(tx, row)->action_no_run());
        });
    }

    struct draft_state {
        bool exists = false;
        std::string gmail_draft_id;
        std::string gmail_message_id;
        std::int16_t online = 0;
        std::int16_t deleted = 0;
        std::int16_t editing = 0;
    };
    draft_state state_of(const std::shared_ptr<VKOLocalMessage>& draft) {
        return read<draft_state>([&](transaction& tx) {
            auto r = in_transaction(tx, draft);
            if (!r || r->is_deleted()) return draft_state{};
            return draft_state{true,
                               r->draft_gmailMessageId().value_or(""),
                               r->gmailMessageId().value_or(""),
                               static_cast<std::int16_t>(r->draft_is_online()),
                               static_cast<std::int16_t>(r->local_deleted_draft()),
                               static_cast<std::int16_t>(r->local_editing_draft())};
        });
    }

    // The drafts requests of the journal as "METHOD path", and the whole
    // entries of those paths.
    std::vector<fake_google::journal_entry> drafts_requests() {
        std::vector<fake_google::journal_entry> out;
        for (auto& e : fake.journal().entries())
            if (e.path.find("/drafts") != std::string::npos) out.push_back(e);
        return out;
    }
    static std::vector<std::string> lines(const std::vector<fake_google::journal_entry>& entries) {
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.method + " " + e.path);
        return out;
    }
    // The mailbox a request reached, by its access token.
    std::string mailbox_of(const fake_google::journal_entry& e) {
        auto auth = e.header("Authorization").value_or("");
        for (const auto& [mail, token] : tokens_)
            if (auth == "Bearer " + token) return mail;
        return "?";
    }

    std::size_t fake_drafts(const std::string& mail) {
        return fake.with_state([&](fake_google::fake_state& s) {
            return s.account(mail).list_drafts({.max_results = 1000}).items.size();
        });
    }
    std::vector<std::string> fake_sent_subjects(const std::string& mail) {
        return fake.with_state([&](fake_google::fake_state& s) {
            std::vector<std::string> out;
            for (auto* m :
                 s.account(mail).list_messages({.label_ids = {"SENT"}, .max_results = 1000}).items)
                out.push_back(m->parsed.subject);
            return out;
        });
    }

    // A draft written elsewhere, at the fake, with the extra header lines
    // given; its Gmail draft id.
    std::string fake_draft(const std::string& mail, const std::string& headers,
                           const std::string& subject = "other") {
        return fake.with_state([&](fake_google::fake_state& s) {
            return s.account(mail).create_draft(
                "From: " + mail + "\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\n" +
                    headers + "\r\nbody\r\n",
                "");
        });
    }

    // From here on the refreshes that end draft actions list the folder and
    // store what it holds, as the program's do; otherwise they list nothing.
    static void list_folders_for_real() { register_thread_list_sync(); }

    // A refresh of the account's Drafts, as any save or send ends with.
    void refresh_drafts(const std::shared_ptr<VKOAccount>& account) {
        auto refresh = std::make_shared<VKOMultiRefreshFolderOperation>();
        refresh->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            nullptr, folder_type::draft, on_main(account), std::nullopt, false, false);
        run(refresh);
    }

    fake_google::fake_server fake;
    std::map<std::string, std::string> tokens_;
    std::shared_ptr<VKOAccount> ann_, carol_;
};

}  // namespace kova_test
