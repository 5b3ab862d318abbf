// Gmail refuses an account's sign-in for good while the user goes on
// working: a star, an archive and a message sent wait on this computer across
// starts of Kova, and reach Gmail once each when the user signs in again.
#include <gtest/gtest.h>

#include <mutex>

#include "actions/action_manager.h"
#include "actions/action_remote_operations.h"
#include "gmail_world.h"
#include "google/account_info.h"
#include "google/account_services.h"
#include "google/account_startup.h"
#include "google/service_fetcher_operation.h"
#include "google/sign_in_refusals.h"
#include "platform/dispatch/clock.h"
#include "platform/entity/main_context.h"
#include "platform/google/oauth_session.h"
#include "platform/net/http_session.h"
#include "store/pending_actions.h"

namespace {

using kova_test::transaction;
using platform::entity::key;
using namespace std::chrono_literals;

// The action manager, the clock, the sign-in refusals and the signed-out presenter are shared by
// the whole process. SetUp therefore replaces or clears them and TearDown puts them back, so that
// nothing carries over between tests.
class RefusedSignInTest : public kova_test::GmailDraftWorld {
  protected:
    void SetUp() override {
        GmailDraftWorld::SetUp();
        platform::set_clock(clock_);
        VKOSignInRefusals::clear();
        register_remote_action_operations();
        // told_ is guarded by mutex_ here and in told(), so a notice may arrive from a queue's
        // thread while the test reads the list.
        VKOAccountServices::set_signed_out_presenter([this](const std::string& who,
                                                            signed_out_reason reason) {
            std::lock_guard lock(mutex_);
            told_.push_back(
                who + (reason == signed_out_reason::grant_refused ? " refused" : " signed out"));
        });
    }
    // Queued work has to finish first, because it may still use the manager, the presenter and the
    // clock. The presenter captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    void TearDown() override {
        settle();
        VKOActionManager::set_shared(nullptr);
        manager_.reset();
        VKOAccountServices::set_signed_out_presenter({});
        VKOSignInRefusals::clear();
        platform::set_clock(nullptr);
        GmailDraftWorld::TearDown();
    }

    // A grant of ann's that the fake can take back, stored as a sign-in
    // stores it.
    platform::google::AuthorizationState grant() {
        // The token is also put in tokens_, so the fixture's own entry for ann matches the grant
        // just issued. The expiry is an hour ahead by the system clock, not by clock_.
        auto [access, refresh] = fake.issue_grant(ann);
        tokens_[ann] = access;
        platform::google::AuthorizationState state;
        state.access_token = access;
        state.refresh_token = refresh;
        state.access_token_expiration = std::chrono::system_clock::now() + 1h;
        state.user_email = ann;
        return state;
    }

    // A conversation in ann's inbox, at the fake and in the store.
    std::shared_ptr<VKOThread> inbox_thread(const std::string& subject) {
        // The message goes to the fake first, because the local copy needs the ids made there. The
        // test later looks for the thread id in request paths, so both sides must agree on it.
        auto [id, thread_id] = fake.with_state([&](fake_google::fake_state& s) {
            auto& m = s.account(ann).insert_message(
                "From: Bob <bob@example.org>\r\nTo: " + ann + "\r\nSubject: " + subject +
                    "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello\r\n",
                {"INBOX"});
            return std::pair{m.id, m.thread_id};
        });
        std::shared_ptr<VKOThread> thread;
        write([&](transaction& tx) {
            auto m = add_message(tx, in_transaction(tx, ann_), thread_id, kova_test::at(),
                                 {folder_type::inbox});
            m->set_gmailMessageId(id);
            m->set_subject(subject);
            thread = m->thread();
        });
        return thread;
    }

    // What a start of Kova does before the user acts: the store opens again
    // from its file, the accounts are checked, and the action manager resumes
    // what the last run left and runs its first retry pass.
    void start_kova() {
        // Work still running would use the store that is closed below.
        settle();
        manager_.reset();
        // A new process would know nothing yet of an earlier refusal, so this run has to learn it
        // again.
        VKOSignInRefusals::clear();
        VKOServiceFetcherGmailOperation::forget_account(zguid_);
        // The shared main context belongs to the old store and has to go before that store is
        // finalized. The file path is read in between, while the stack can still name it.
        platform::entity::main_context::release_shared();
        const auto file = store_->file();
        store_->finalize();
        store_ = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(file, std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store_->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store_);
        // The accounts are checked before a manager exists, so the check's outcome is there when
        // the waiting commands are taken up.
        run(std::make_shared<VKOAccountCheckSignedOutOperation>());
        make_manager();
        // Resuming and retrying are settled separately, so the retry pass starts only after the
        // resumed commands have come to rest.
        manager_->reset_pending_actions();
        settle();
        manager_->retry_round();
        settle();
    }

    // Called again at each start: the selected inbox is an object of the current main context, and
    // the earlier one went with the old store.
    void make_manager() {
        manager_ = VKOActionManager::make();
        // The program's one manager: none left by an earlier test answers
        // this test's sign-ins or runs its commands.
        VKOActionManager::set_shared(manager_);
        const auto inbox = folder(on_main(ann_), folder_type::inbox);
        manager_->selected_folder = [inbox] { return inbox; };
    }

    // Work finishing on one queue can put new work on the other, so one wait for each would not be
    // enough. Three rounds cover the chains these tests produce.
    void settle() {
        if (!manager_) return;
        for (int i = 0; i < 3; ++i) {
            manager_->action_local_queue.wait_until_all_operations_finished();
            manager_->action_remote_queue.wait_until_all_operations_finished();
        }
    }

    // Gives the command as the window does and waits for its end, moving
    // the clock past a send's delay.
    void give(vko_action_type type, VKOActionManager::arguments args) {
        // Replaces whatever block the caller set. The error is ignored, since only the end of the
        // command counts here; the test reads its outcome from the store.
        bool ended = false;
        args.block = [&](const std::optional<VKOError>&) { ended = true; };
        manager_->perform_action(type, std::move(args));
        ASSERT_TRUE(kova_test::run_until([&] {
            clock_->advance(1s);
            return ended;
        })) << action_type_raw_value(type);
        settle();
    }

    // A stored command as the test compares it: its tries so far, whether it may still run, and
    // the raw run state.
    struct waiting_command {
        std::string type;
        std::int16_t retries = 0;
        bool may_run = false;
        std::int16_t state = 0;
    };
    std::vector<waiting_command> commands() {
        return read<std::vector<waiting_command>>([&](transaction& tx) {
            std::vector<waiting_command> out;
            // Only top-level rows, oldest first, so the list can be compared by index with the
            // commands in the order they were given.
            for (auto& row :
                 tx.fetch<VKOAction>(key("action_has_parent") == 0, {{"createDate", true}}))
                out.push_back({row->action_type().value_or(""),
                               static_cast<std::int16_t>(row->action_retry()), may_still_run(*row),
                               static_cast<std::int16_t>(row->action_run_state())});
            return out;
        });
    }

    std::vector<std::string> told() {
        std::lock_guard lock(mutex_);
        return told_;
    }

    // Requests for a token are left out and counted by token_requests(), because a refused account
    // may still ask for one while it must send nothing else.
    std::vector<std::string> gmail_requests() {
        std::vector<std::string> out;
        for (auto& e : fake.journal().entries())
            if (e.path != "/token") out.push_back(e.method + " " + e.path);
        return out;
    }
    long token_requests() {
        return std::ranges::count_if(fake.journal().entries(),
                                     [](const auto& e) { return e.path == "/token"; });
    }

    // Stands still unless a test moves it, so a delayed send waits until give() or the final loop
    // advances it.
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    std::shared_ptr<VKOActionManager> manager_;
    // Has to be set before start_kova(), which uses it to forget the account's fetcher.
    std::string zguid_;
    std::mutex mutex_;
    // Grows over the whole test and is not emptied by a start, so the expected sizes are running
    // totals.
    std::vector<std::string> told_;
};

TEST_F(RefusedSignInTest, WaitingCommandsOutliveStartsWhileRefusedAndGoOnceAfterTheSignIn) {
    write([&](transaction& tx) {
        auto row = in_transaction(tx, ann_);
        auto bytes = platform::google::archive_authorization(grant());
        row->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        zguid_ = row->zguid().value_or("");
    });
    const auto starred = inbox_thread("Lunch");
    const auto archived = inbox_thread("Receipt");
    // The ids are copied now, since the starts below replace the store these threads belong to.
    const auto starred_id = starred->gmailThreadId().value_or("");
    const auto archived_id = archived->gmailThreadId().value_or("");
    // From here on the fake no longer honours the grant. The check makes sure there was one to
    // take back.
    ASSERT_GE(fake.forget_grants(ann), 1u);
    make_manager();

    // The user works on, refused.
    VKOActionManager::arguments star;
    star.threads = std::vector{starred};
    give(vko_action_type::mark_as_starred, std::move(star));
    VKOActionManager::arguments archive;
    archive.threads = std::vector{archived};
    give(vko_action_type::archive, std::move(archive));
    auto draft = new_draft(ann_);
    VKOLocalMessageInfo info(on_main(draft));
    info.include_attachments = 1;
    info.delete_local = 1;
    VKOActionManager::arguments send;
    send.draft_info = info;
    give(vko_action_type::send_draft, std::move(send));
    // Three commands, but one notice and one token request: after the first refusal the other two
    // wait without asking again.
    EXPECT_EQ(told(), std::vector<std::string>{ann + " refused"});
    EXPECT_EQ(token_requests(), 1);

    const std::vector<std::string> given = {
        std::string(action_type_raw_value(vko_action_type::mark_as_starred)),
        std::string(action_type_raw_value(vko_action_type::archive)),
        std::string(action_type_raw_value(vko_action_type::send_draft))};
    // The size is asserted before the rows are indexed, and a failure there leaves only this
    // helper.
    const auto expect_waiting = [&](const std::string& when) {
        auto now = commands();
        ASSERT_EQ(now.size(), given.size()) << when;
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].type, given[i]) << when;
            // A try that ended in the refusal must not be counted, or commands kept waiting over
            // many starts would use up their tries.
            EXPECT_EQ(now[i].retries, 0) << when << " " << now[i].type;
            EXPECT_TRUE(now[i].may_run) << when << " " << now[i].type;
        }
    };
    expect_waiting("refused");

    // Six starts while Gmail still refuses: each tells the refusal once,
    // asks Gmail at most for a token, and counts no try.
    for (int start = 1; start <= 6; ++start) {
        const auto when = "start " + std::to_string(start);
        // Emptied for each start, so the request counts below belong to this start alone.
        fake.journal().clear();
        start_kova();
        // front() is evaluated only when the check fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(gmail_requests().empty()) << when << ": " << gmail_requests().front();
        EXPECT_LE(token_requests(), 1) << when;
        // One notice from before the first start plus one per start: after the third there are
        // four.
        EXPECT_EQ(told().size(), static_cast<std::size_t>(start + 1)) << when;
        expect_waiting(when);
    }

    // The user signs in again, as the add flow stores a sign-in of a known
    // address: the account stays and its commands go, once each.
    fake.journal().clear();
    auto service = std::make_shared<platform::http_fetcher_service>();
    // grant() issues a new grant at the fake, which stands for the user's renewed consent.
    service->authorizer = std::make_shared<platform::oauth_session>(
        grant(), VKOGmailUtility::client_registration(), platform::http_session::shared());
    auto fetched = std::make_shared<VKOFetchAccountInfoOperation>();
    fetched->service = service;
    auto stored = std::make_shared<VKOAddAccountDataOperation>();
    // The storing operation works on the account data that the fetch brings, so it may not start
    // earlier.
    stored->add_dependency(fetched);
    platform::operation_queue sign_in;
    // The results are read right below, so this call has to wait until both operations have
    // finished.
    sign_in.add_operations({fetched, stored}, true);
    ASSERT_FALSE(stored->error()) << stored->error()->localized_description();
    EXPECT_TRUE(stored->signed_in_again);

    // Nothing here resends the commands by hand: the stored sign-in has to set them going. An
    // empty list would also count as finished, so the request counts below are the real proof.
    ASSERT_TRUE(kova_test::run_until(
        [&] {
            clock_->advance(1s);
            auto now = commands();
            return std::ranges::all_of(now, [](const auto& c) {
                return c.state == raw_value(vko_action_run_state::done);
            });
        },
        30s));
    settle();
    const auto sent = gmail_requests();
    const auto count = [&](const std::string& needle) {
        return std::ranges::count_if(
            sent, [&](const auto& line) { return line.find(needle) != std::string::npos; });
    };
    // Exactly one request each, although six starts took up the same commands again.
    EXPECT_EQ(count("/threads/" + starred_id + "/modify"), 1);
    EXPECT_EQ(count("/threads/" + archived_id + "/modify"), 1);
    EXPECT_EQ(count("/drafts/send"), 1);
    // Also checked in the fake's sent mail, where a message delivered twice would show up by its
    // subject.
    EXPECT_EQ(std::ranges::count(fake_sent_subjects(ann), "Plans for Friday"), 1);
    fake.with_state([&](fake_google::fake_state& s) {
        auto& box = s.account(ann);
        // Collects the labels of all messages in the thread, so the absence of INBOX holds for
        // each of them, while STARRED needs just one.
        const auto labels_of = [&](const std::string& thread_id) {
            std::set<std::string> out;
            for (auto& id : box.thread(thread_id).message_ids)
                for (auto& label : box.message(id).label_ids) out.insert(label);
            return out;
        };
        EXPECT_TRUE(labels_of(starred_id).contains("STARRED"));
        EXPECT_FALSE(labels_of(archived_id).contains("INBOX"));
    });
    // The send was given with delete_local set, so the local draft goes once Gmail has taken the
    // message.
    EXPECT_FALSE(state_of(draft).exists);
    // One notice before the starts and six during them; signing in again adds none.
    EXPECT_EQ(told().size(), 7u);
    // The stored flag has to be cleared as well, as it would outlast this process.
    EXPECT_EQ(read<std::int16_t>([&](transaction& tx) {
                  return static_cast<std::int16_t>(in_transaction(tx, ann_)->signInRefused());
              }),
              0);
}

}  // namespace
