#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <typeindex>

#include "Core/operations/delay_operation.h"
#include "actions/action_manager.h"
#include "actions/action_pending_operations.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_gmail_operations.h"
#include "composer/drafts/draft_operations.h"
#include "gmail_world.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "store/message_utility.h"
#include "tests/fake_google/fake/mime_tree.h"

namespace {

using kova_test::transaction;
using platform::entity::key;

// The notifications of sends, and the steps a send had when its delay ended.
class send_watch {
  public:
    send_watch() {
        for (auto name :
             {START_SEND_DELAY_MAIL_NOTY, START_SENDING_MAIL_NOTY, END_SENDING_MAIL_NOTY})
            tokens_.push_back(platform::notification_center::default_center().add_observer(
                std::string(name), nullptr, [this](const platform::notification& note) {
                    std::lock_guard lock(mutex_);
                    names_.push_back(note.name);
                    objects_.push_back(note.object);
                    const auto* action = note.info<std::shared_ptr<VKOActionShadow>>("action");
                    if (note.name == START_SENDING_MAIL_NOTY && action && *action)
                        if (auto send = (*action)->related_operation.lock())
                            for (auto& step : send->children_ops())
                                steps_.emplace_back(typeid(*step));
                }));
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<const void*> objects() const {
        std::lock_guard lock(mutex_);
        return objects_;
    }
    std::vector<std::type_index> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<const void*> objects_;
    std::vector<std::type_index> steps_;
    std::vector<platform::observer_token> tokens_;
};

const std::vector<std::string> whole_send = {
    std::string(START_SEND_DELAY_MAIL_NOTY), std::string(START_SENDING_MAIL_NOTY),
    std::string(END_SENDING_MAIL_NOTY), std::string(END_SENDING_MAIL_NOTY)};

class SendTest : public kova_test::GmailDraftWorld {
  protected:
    void SetUp() override {
        GmailDraftWorld::SetUp();
        platform::set_clock(clock_);
    }
    void TearDown() override {
        platform::set_clock(nullptr);
        GmailDraftWorld::TearDown();
    }

    // Runs the send row as the engine does; `before_delay_ends` runs once
    // the send has started, then the delay passes on the virtual clock.
    std::shared_ptr<VKOActionShadow> send(
        const std::shared_ptr<VKOAction>& row,
        const std::function<void(VKOActionShadow&)>& before_delay_ends = {}) {
        auto shadow = shadow_of(row);
        const auto started = watch_.names().size();
        auto batch = std::make_shared<VKOActionMultipleRunOperation>();
        batch->action_multiple_shadow = VKOActionShadowList{shadow};
        platform::operation_queue queue;
        queue.add_operations({batch}, false);
        EXPECT_TRUE(kova_test::run_until([&] { return watch_.names().size() > started; }));
        if (before_delay_ends) before_delay_ends(*shadow);
        // The delay's timer is set a moment after the first notice.
        EXPECT_TRUE(kova_test::run_until([&] {
            if (watch_.names().size() > started + 1) return true;
            clock_->advance(std::chrono::seconds(1));
            return false;
        }));
        EXPECT_TRUE(kova_test::run_until([&] { return batch->is_finished(); }));
        batch_errors_.clear();
        if (auto error = batch->error()) batch_errors_.push_back(error_text(*error));
        if (auto results = batch->typed_result())
            for (const auto& any : *results)
                if (auto* result = std::any_cast<std::shared_ptr<VKOActionResult>>(&any);
                    result && *result && (*result)->errors)
                    for (const auto& error : *(*result)->errors)
                        batch_errors_.push_back(error_text(error));
        // A cancelled send ends at once; its last step records it a moment later.
        EXPECT_TRUE(kova_test::run_until([&] { return watch_.names().size() >= started + 4; }));
        return shadow;
    }

    std::optional<std::string> last_sender() {
        return VKOPreferenceData::shared().get_string("pref_last_sender");
    }
    std::size_t sent_with_subject(const std::string& subject) {
        return static_cast<std::size_t>(std::ranges::count(fake_sent_subjects(ann), subject));
    }
    std::int64_t contact_rank_of(const std::string& mail) {
        return read<std::int64_t>([&](transaction& tx) {
            auto c = tx.fetch_one<VKOContact>(key("mail") == mail);
            return c ? c->rank() : -1;
        });
    }
    std::size_t steps_of(std::type_index type) {
        return static_cast<std::size_t>(std::ranges::count(watch_.steps(), type));
    }
    // The labels read after the send request, in order.
    std::vector<std::string> refreshed_labels_after_send() {
        std::vector<std::string> out;
        bool sent = false;
        const std::string labels = "/labels/";
        for (auto& e : fake.journal().entries()) {
            if (e.path.ends_with("/drafts/send")) sent = true;
            if (auto at = e.path.find(labels); sent && at != std::string::npos)
                out.push_back(e.path.substr(at + labels.size()));
        }
        return out;
    }

    static std::string error_text(const VKOError& error) {
        return error.domain() + " " + std::to_string(error.code());
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    send_watch watch_;
    // What the last send's batch reported, as the engine reads it.
    std::vector<std::string> batch_errors_;
};

// As the composer sends: the local draft goes once the message is sent.
TEST_F(SendTest, ANewMessageIsUploadedSentAndItsDraftRemoved) {
    auto draft = new_draft(ann_);
    auto row = draft_action(draft, vko_action_type::send_draft, 1);
    auto shadow = send(row);

    EXPECT_EQ(watch_.names(), whole_send);
    EXPECT_EQ(watch_.objects(), std::vector<const void*>(4, shadow.get()));
    EXPECT_EQ(watch_.steps().size(), 6u);
    EXPECT_EQ(steps_of(typeid(VKOActionRankContactsDataOperation)), 0u);

    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
    EXPECT_FALSE(state_of(draft).exists);
    EXPECT_EQ(last_sender(), ann);
    EXPECT_EQ(sent_with_subject("Plans for Friday"), 1u);
    EXPECT_EQ(fake_drafts(ann), 0u);
    EXPECT_EQ(lines(drafts_requests()),
              (std::vector<std::string>{"POST /gmail/v1/users/me/drafts",
                                        "POST /gmail/v1/users/me/drafts/send"}));
    auto refreshed = refreshed_labels_after_send();
    auto inbox = std::ranges::find(refreshed, "INBOX");
    auto drafts = std::ranges::find(refreshed, "DRAFT");
    EXPECT_NE(inbox, refreshed.end());
    EXPECT_LT(inbox, drafts) << "Inbox first, then Drafts";
}

// The strip sets its progress block while the send waits and clears it
// from another thread when it moves on; the upload must stop reporting to
// the cleared block even though the upload had started.
TEST_F(SendTest, AClearedProgressBlockHearsNoMoreOfTheUpload) {
    auto draft = new_draft(ann_);
    write([&](transaction& tx) {
        // Several progress reports' worth of body.
        std::string html;
        while (html.size() < 512 * 1024) html += "<p>A long line of the body, said twice.</p>";
        in_transaction(tx, draft)->set_html(html);
    });
    auto row = draft_action(draft, vko_action_type::send_draft);

    std::promise<void> first_report, cleared;
    auto cleared_future = cleared.get_future().share();
    std::atomic<int> reports{0}, reports_after_clear{0};
    std::thread strip;
    send(row, [&](VKOActionShadow& shadow) {
        shadow.set_upload_progress_block(
            [&, cleared_future](const std::shared_ptr<platform::rest_ticket>&, std::uint64_t,
                                std::uint64_t) {
                if (reports++ == 0) {
                    first_report.set_value();
                    cleared_future.wait_for(std::chrono::seconds(10));
                } else if (cleared_future.wait_for(std::chrono::seconds(0)) ==
                           std::future_status::ready) {
                    ++reports_after_clear;
                }
            });
        strip = std::thread([&, shadow = &shadow] {
            if (first_report.get_future().wait_for(std::chrono::seconds(10)) ==
                std::future_status::ready)
                shadow->set_upload_progress_block(nullptr);
            cleared.set_value();
        });
    });
    strip.join();

    EXPECT_GE(reports.load(), 1) << "the block set during the delay heard the upload";
    EXPECT_EQ(reports_after_clear.load(), 0);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
}

TEST_F(SendTest, AReplyRanksTheContactsOfTheMessageRepliedTo) {
    auto replied = received(ann_, ann);
    auto draft = new_draft(ann_, composer_type::reply, replied);
    auto row = draft_action(draft, vko_action_type::send_draft, 1);
    const auto before = contact_rank_of(ann);
    send(row);

    EXPECT_EQ(watch_.names(), whole_send);
    EXPECT_EQ(watch_.steps().size(), 7u);
    EXPECT_EQ(steps_of(typeid(VKOActionRankContactsDataOperation)), 1u);
    EXPECT_EQ(contact_rank_of(ann), std::max<std::int64_t>(before, 0) + 10);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
    EXPECT_FALSE(state_of(draft).exists);
}

TEST_F(SendTest, AFailedOrCancelledSendKeepsTheDraftAndEndsItsStrip) {
    struct scenario {
        const char* name;
        std::optional<fake_google::failure_rule> failure;
        bool cancel;
        vko_action_run_state state;
        std::vector<std::string> requests;
        bool tried_again;
    };
    const scenario cases[] = {
        {"upload refused",
         fake_google::failure_rule{.method = "POST", .path_pattern = ".*/drafts", .status = 400},
         false,
         vko_action_run_state::failed,
         {"POST /gmail/v1/users/me/drafts"},
         false},
        {"send failing",
         fake_google::failure_rule{
             .method = "POST", .path_pattern = ".*/drafts/send", .status = 500},
         false,
         vko_action_run_state::failed,
         {"POST /gmail/v1/users/me/drafts", "POST /gmail/v1/users/me/drafts/send"},
         true},
        {"cancelled in the delay", std::nullopt, true, vko_action_run_state::canceled, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.journal().clear();
        if (c.failure) fake.failures().add(*c.failure);
        VKOPreferenceData::shared().set("pref_last_sender", std::string("someone@else.test"));
        auto draft = new_draft(ann_);
        // As the composer sends: the local copy goes only once sent.
        auto row = draft_action(draft, vko_action_type::send_draft, 1);
        const auto first = watch_.names().size();
        send(row, [&](VKOActionShadow& shadow) {
            if (!c.cancel) return;
            auto running = shadow.related_operation.lock();
            ASSERT_TRUE(running);
            running->cancel_op(true);
        });

        auto names = watch_.names();
        EXPECT_EQ(std::vector<std::string>(names.begin() + first, names.end()), whole_send);
        EXPECT_EQ(outcome(row).first, raw_value(c.state));
        if (c.state == vko_action_run_state::failed) {
            EXPECT_TRUE(outcome(row).second);
        }
        // A send Gmail failed on is tried again later; one it refused, or a
        // cancelled one, is not.
        EXPECT_EQ(no_run(row), c.tried_again ? 0 : 1);
        auto state = state_of(draft);
        EXPECT_TRUE(state.exists);
        EXPECT_EQ(state.deleted, 0);
        EXPECT_EQ(last_sender(), "someone@else.test");
        EXPECT_EQ(lines(drafts_requests()), c.requests);
        EXPECT_EQ(sent_with_subject("Plans for Friday"), 0u);
        fake.failures().clear();
    }
}

TEST_F(SendTest, ASendWhoseAnswerWasLostIsFoundInSentWhenTriedAgain) {
    auto draft = new_draft(ann_);
    auto row = draft_action(draft, vko_action_type::send_draft);
    fake.failures().add(
        {.method = "POST", .path_pattern = ".*/drafts/send", .status = 500, .carry_out = true});
    send(row);
    ASSERT_EQ(outcome(row).first, raw_value(vko_action_run_state::failed));
    ASSERT_TRUE(state_of(draft).exists);

    // The retry of the row.
    send(row);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_EQ(sent_with_subject("Plans for Friday"), 1u);
    EXPECT_EQ(fake_drafts(ann), 0u);
    EXPECT_FALSE(state_of(draft).exists);
    EXPECT_EQ(last_sender(), ann);
    auto sends =
        std::ranges::count(lines(drafts_requests()), "POST /gmail/v1/users/me/drafts/send");
    EXPECT_EQ(sends, 1);
}

// An auto-save that could not reach Gmail waits for its retry while the
// message is sent: the draft it was to update is gone with the send, so its
// retry ends at once, recorded, and is not tried at later starts.
TEST_F(SendTest, AWaitingDraftUpdateEndsOnceItsDraftWasSent) {
    auto draft = new_draft(ann_);
    auto update = draft_action(draft, vko_action_type::update_draft);
    fake.failures().add({.method = "POST", .path_pattern = ".*/drafts", .drop = true, .times = -1});
    run_action(update);
    ASSERT_EQ(outcome(update).first, raw_value(vko_action_run_state::failed));
    fake.failures().clear();

    send(draft_action(draft, vko_action_type::send_draft, 1));
    ASSERT_EQ(sent_with_subject("Plans for Friday"), 1u);
    ASSERT_FALSE(state_of(draft).exists);

    const auto retry_pass = [&] {
        auto look_up = std::make_shared<VKOGetActionToRetryDataOperation>();
        run(look_up);
        auto picked = look_up->typed_result().value_or(VKOActionShadowList{});
        if (!picked.empty()) run_shadows(picked);
        return picked.size();
    };
    fake.journal().clear();
    EXPECT_EQ(retry_pass(), 1u);
    const auto [state, error] = outcome(update);
    EXPECT_EQ(state, raw_value(vko_action_run_state::done)) << error.value_or("");
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(no_run(update), 1);
    EXPECT_TRUE(drafts_requests().empty()) << lines(drafts_requests()).front();
    EXPECT_EQ(retry_pass(), 0u) << "nothing is left to try at the next pass or start";
    EXPECT_EQ(fake_drafts(ann), 0u);
}

// Another composer's save refreshes Drafts while the send waits: the draft
// being sent is not Gmail's to judge yet, and the send ends done.
TEST_F(SendTest, ADraftsRefreshDuringTheSendLeavesItsDraftToTheSend) {
    list_folders_for_real();
    fake_draft(ann, "Message-ID: <other@example.org>\r\n");
    auto draft = new_draft(ann_);
    // As the composer's last save leaves it.
    write([&](transaction& tx) { in_transaction(tx, draft)->set_local_editing_draft(0); });
    auto row = draft_action(draft, vko_action_type::send_draft, 1);
    send(row, [&](VKOActionShadow&) {
        refresh_drafts(ann_);
        EXPECT_EQ(state_of(draft).deleted, 0);
    });
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
    EXPECT_EQ(sent_with_subject("Plans for Friday"), 1u);
    EXPECT_FALSE(state_of(draft).exists);
}

// The local draft goes between Gmail's answer and the send's bookkeeping:
// the message went out, so the send is done, not failed for want of a draft
// (a retry would find no draft to send).
TEST_F(SendTest, ASendGmailCarriedOutIsDoneThoughItsDraftWentMeanwhile) {
    auto draft = new_draft(ann_);
    auto row = draft_action(draft, vko_action_type::send_draft);
    std::atomic<bool> removed = false;
    // The first end of sending is posted as the send request ends, before
    // the bookkeeping step starts.
    auto token = platform::notification_center::default_center().add_observer(
        std::string(END_SENDING_MAIL_NOTY), nullptr, [&](const platform::notification&) {
            if (removed.exchange(true)) return;
            write([&](transaction& tx) {
                VKOMessageUtility::delete_message(in_transaction(tx, draft), tx);
            });
        });
    send(row);
    ASSERT_TRUE(removed);
    EXPECT_EQ(sent_with_subject("Plans for Friday"), 1u);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
}

// A draft written elsewhere, synced, opened here, edited and sent: the
// message sent is that draft, so Gmail keeps no draft of it, whether or not
// the draft carried a Message-ID of its own.
TEST_F(SendTest, SendingADraftThatCameFromGmailLeavesNoDraftThere) {
    list_folders_for_real();
    for (const std::string headers : {"Message-ID: <elsewhere-1@example.org>\r\n", ""}) {
        SCOPED_TRACE(headers.empty() ? "no Message-ID" : "a Message-ID");
        const auto id = fake_draft(ann, headers, "Written elsewhere");
        const auto gmail_message = fake.with_state(
            [&](fake_google::fake_state& s) { return s.account(ann).draft_message(id).id; });
        refresh_drafts(ann_);
        auto synced = read<std::shared_ptr<VKOMessage>>([&](transaction& tx) {
            return tx.fetch_one<VKOMessage>(key("gmailMessageId") == gmail_message &&
                                            key("local_draft") == 0);
        });
        ASSERT_TRUE(synced);
        VKOComposerInfo info;
        info.type = composer_type::editor;
        info.editing_message = on_main(synced);
        std::shared_ptr<VKOLocalMessage> draft;
        write([&](transaction& tx) {
            draft = VKODraftUtility::create_draft(info, tx);
            draft->set_html("<p>Edited here</p>");
        });
        // As the composer does when it opens a draft.
        run_action(draft_action(draft, vko_action_type::find_draft));
        auto row = draft_action(draft, vko_action_type::send_draft, 1);
        send(row);
        EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
        EXPECT_EQ(sent_with_subject("Written elsewhere"), 1u);
        EXPECT_EQ(fake_drafts(ann), 0u);
        fake.with_state([&](fake_google::fake_state& s) {
            std::vector<std::string> sent;
            for (auto* m : s.account(ann).list_messages({.label_ids = {"SENT"}}).items)
                sent.push_back(m->id);
            for (const auto& m : sent) s.account(ann).delete_message(m);
        });
    }
}

TEST_F(SendTest, AReplyWhoseRepliedMessageWasDeletedMeanwhileIsStillSent) {
    auto replied = received(ann_, ann);
    auto draft = new_draft(ann_, composer_type::reply, replied);
    auto row = draft_action(draft, vko_action_type::send_draft);
    send(row, [&](VKOActionShadow&) {
        write([&](transaction& tx) {
            VKOMessageUtility::delete_message(in_transaction(tx, replied), tx);
        });
    });
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_FALSE(state_of(draft).exists);
    EXPECT_EQ(sent_with_subject("Re: Plans"), 1u);
}

// As the composer changes the sender of a saved reply to a send-as address
// of the same mailbox and then sends it: the reply goes out once, in the
// conversation it answers, and neither draft is left behind.
TEST_F(SendTest, AReplyMovedToASendAsAddressIsSentOnceInItsThread) {
    auto replied = received(ann_, ann);
    const auto conversation = *replied->gmailThreadId();
    std::shared_ptr<VKOAccount> alias;
    write([&](transaction& tx) {
        auto id = tx.insert<VKOMessageId>();
        id->set_messageId("plans-1@example.org");
        in_transaction(tx, replied)->set_messageId(id);
        auto row = tx.insert<VKOAlias>();
        row->set_mail("ann.news@example.com");
        row->set_alias(1);
        row->set_accountState(raw_value(account_state::enabled));
        row->set_accountType(raw_value(account_type::gmail));
        row->set_account(in_transaction(tx, ann_));
        alias = row;
    });
    auto old_draft = new_draft(ann_, composer_type::reply, replied);
    run_action(draft_action(old_draft, vko_action_type::update_draft));
    ASSERT_EQ(fake_drafts(ann), 1u);

    auto message = VKOComposerProxyMessageUtility::create_composer_message(on_main(old_draft));
    message->sender = VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(on_main(alias)));
    auto change = std::make_shared<VKODraftChangeSenderDataOperation>();
    change->account = on_main(alias);
    change->draft = on_main(old_draft);
    change->composer_message = message->mutable_copy();
    run(change);
    ASSERT_FALSE(change->error());
    auto draft = *change->typed_result();
    run_action(draft_action(old_draft, vko_action_type::delete_draft, 1));

    fake.journal().clear();
    auto row = draft_action(draft, vko_action_type::send_draft, 1);
    send(row);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
    for (const auto& e : drafts_requests()) EXPECT_LT(e.status, 400) << e.method << " " << e.path;
    fake.with_state([&](fake_google::fake_state& s) {
        std::vector<const fake_google::fake_message*> sent;
        for (auto* m : s.account(ann).list_messages({.label_ids = {"SENT"}}).items)
            if (m->parsed.subject == "Re: Plans") sent.push_back(m);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->thread_id, conversation);
        EXPECT_NE(sent[0]->parsed.from.find("ann.news@example.com"), std::string::npos);
        // Its In-Reply-To and its References.
        EXPECT_EQ(sent[0]->parsed.references, std::vector<std::string>(2, "plans-1@example.org"));
    });
    EXPECT_EQ(fake_drafts(ann), 0u);
    const auto old_state = state_of(old_draft);
    EXPECT_TRUE(!old_state.exists || old_state.deleted == 1);
    EXPECT_FALSE(state_of(draft).exists);
}

// The same mail reached two of the user's accounts and was synced into
// both: each stored copy keeps its Message-ID, so a reply to either names it
// in In-Reply-To and References and joins its conversation.
TEST_F(SendTest, AReplyToEitherCopyOfAMailTwoAccountsReceivedThreadsIt) {
    list_folders_for_real();
    const std::string raw =
        "From: Dana <dana@example.org>\r\nTo: ann@example.com, carol@example.net\r\n"
        "Subject: Team dinner\r\nMessage-ID: <team-7@example.org>\r\n\r\nThursday?\r\n";
    std::map<std::string, std::pair<std::string, std::string>> delivered;
    for (const auto& mail : {ann, carol})
        delivered[mail] = fake.with_state([&](fake_google::fake_state& s) {
            auto& m = s.account(mail).insert_message(raw, {"INBOX"});
            return std::pair{m.id, m.thread_id};
        });
    for (const auto& account : {ann_, carol_}) {
        auto refresh = std::make_shared<VKOMultiRefreshFolderOperation>();
        refresh->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            nullptr, folder_type::inbox, on_main(account), std::nullopt, false, false);
        run(refresh);
    }
    const auto stored_copy = [&](const std::string& mail) {
        return read<std::shared_ptr<VKOMessage>>([&](transaction& tx) {
            return tx.fetch_one<VKOMessage>(key("gmailMessageId") == delivered[mail].first);
        });
    };
    for (const auto& mail : {ann, carol}) {
        auto copy = stored_copy(mail);
        ASSERT_TRUE(copy) << mail;
        EXPECT_EQ(read<std::string>([&](transaction& tx) {
                      auto id = in_transaction(tx, copy)->messageId();
                      return id ? id->messageId().value_or("") : std::string("none");
                  }),
                  "team-7@example.org")
            << mail;
    }

    for (const auto& [mail, account] : {std::pair{ann, ann_}, std::pair{carol, carol_}}) {
        SCOPED_TRACE(mail);
        auto draft = new_draft(account, composer_type::reply, stored_copy(mail));
        auto row = draft_action(draft, vko_action_type::send_draft, 1);
        send(row);
        ASSERT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
        fake.with_state([&](fake_google::fake_state& s) {
            std::vector<const fake_google::fake_message*> sent;
            for (auto* m : s.account(mail).list_messages({.label_ids = {"SENT"}}).items)
                if (m->parsed.subject == "Re: Team dinner") sent.push_back(m);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]->thread_id, delivered[mail].second);
            EXPECT_EQ(sent[0]->parsed.references,
                      std::vector<std::string>(2, "team-7@example.org"));
        });
    }
}

// As the composer opens, saves and sends a message whose signature shows a
// picture: the message Gmail sends holds the picture once, under its id.
TEST_F(SendTest, ASignaturePictureIsSentOnce) {
    write([&](transaction& tx) {
        auto account = in_transaction(tx, ann_);
        account->set_useSignature(1);
        auto signature = tx.insert<VKOSignature>();
        signature->set_account(account);
        signature->set_signDefault(1);
        signature->set_signHtml("<p>Ann <img src=\"cid:logo\"></p>");
        auto picture = tx.insert<VKOSignatureAttachment>();
        picture->set_signature(signature);
        picture->set_is_signature(1);
        picture->set_name("logo.png");
        picture->set_contentId("logo");
        picture->set_downloaded(1);
        const auto file = VKOPathUtility::attachment_file_path(*picture);
        std::filesystem::create_directories(file.parent_path());
        platform::write_file_atomically(file, "LOGO-BYTES");
    });
    auto draft = new_draft(ann_);
    write([&](transaction& tx) {
        in_transaction(tx, draft)->set_html(
            "<p>See you there</p><p>Ann <img src=\"cid:logo\"></p>");
    });
    auto message = VKOComposerProxyMessageUtility::create_composer_message(on_main(draft));
    auto save = std::make_shared<VKOComposerMessageDraftUpdateDataOperation>();
    save->draft_info = VKOLocalMessageInfo(on_main(draft));
    save->composer_message = message->mutable_copy();
    run(save);
    ASSERT_FALSE(save->error());

    send(draft_action(draft, vko_action_type::send_draft, 1));
    EXPECT_TRUE(batch_errors_.empty()) << batch_errors_.front();
    fake.with_state([&](fake_google::fake_state& s) {
        const fake_google::fake_message* sent = nullptr;
        for (auto* m : s.account(ann).list_messages({.label_ids = {"SENT"}}).items)
            if (m->parsed.subject == "Plans for Friday") sent = m;
        ASSERT_TRUE(sent);
        std::vector<std::string> pictures;
        fake_google::for_each_part(sent->parsed.payload, [&](const fake_google::mime_part& part) {
            for (const auto& [name, value] : part.headers)
                if (strcasecmp(name.c_str(), "Content-ID") == 0) pictures.push_back(value);
        });
        EXPECT_EQ(pictures, std::vector<std::string>{"<logo>"});
    });
}

// Through the engine's entry, as the composer sends and saves: a send or an
// upload Gmail refuses for good is told to the user at once, naming the
// message, and its draft stays in Drafts; an auto-save's upload refused
// again is not told twice, a send and the save of a closing composer are
// told each time; a send Gmail only failed on for now waits for its retry
// without a word.
TEST_F(SendTest, WhatGmailRefusesForGoodIsToldAndTheDraftKept) {
    struct scenario {
        const char* name;
        vko_action_type type;
        // The draft options: attachments included, local draft removed.
        std::int16_t include_attachments, delete_local;
        fake_google::failure_rule failure;
        std::size_t told;
        const char* title;
        const char* reason;
    };
    const scenario cases[] = {
        {"send refused",
         vko_action_type::send_draft,
         1,
         1,
         {.method = "POST", .path_pattern = ".*/drafts", .status = 400, .times = -1},
         2,
         "Message Not Sent",
         "could not accept the message"},
        {"auto-save's upload refused",
         vko_action_type::update_draft,
         0,
         0,
         {.method = "POST", .path_pattern = ".*/drafts", .status = 404, .times = -1},
         1,
         "Draft Not Saved to Gmail",
         "no longer holds the conversation"},
        {"closing composer's upload refused",
         vko_action_type::update_draft,
         1,
         1,
         {.method = "POST", .path_pattern = ".*/drafts", .status = 404, .times = -1},
         2,
         "Draft Not Saved to Gmail",
         "no longer holds the conversation"},
        {"send failing for now",
         vko_action_type::send_draft,
         1,
         1,
         {.method = "POST", .path_pattern = ".*/drafts/send", .status = 503, .times = -1},
         0,
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.failures().clear();
        fake.failures().add(c.failure);
        auto manager = VKOActionManager::make();
        const auto inbox = folder(on_main(ann_), folder_type::inbox);
        manager->selected_folder = [inbox] { return inbox; };
        std::vector<std::pair<std::string, std::string>> alerts;
        manager->warning_alert = [&](const std::string& title, const std::string& text) {
            alerts.emplace_back(title, text);
        };
        auto draft = new_draft(ann_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            VKOLocalMessageInfo info(on_main(draft));
            info.include_attachments = c.include_attachments;
            info.delete_local = c.delete_local;
            bool ended = false;
            VKOActionManager::arguments args;
            args.draft_info = info;
            args.block = [&](const std::optional<VKOError>&) { ended = true; };
            manager->perform_action(c.type, std::move(args));
            ASSERT_TRUE(kova_test::run_until([&] {
                clock_->advance(std::chrono::seconds(1));
                return ended;
            }));
        }
        ASSERT_EQ(alerts.size(), c.told);
        for (const auto& [title, text] : alerts) {
            EXPECT_EQ(title, c.title);
            EXPECT_NE(text.find("Plans for Friday"), std::string::npos) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_NE(text.find("kept in Drafts"), std::string::npos) << text;
        }
        auto state = state_of(draft);
        EXPECT_TRUE(state.exists);
        EXPECT_EQ(state.deleted, 0);
        EXPECT_TRUE(read<bool>([&](transaction& tx) {
            return VKOMessageUtility::is_in_folder_type(*in_transaction(tx, draft),
                                                        folder_type::draft);
        }));
        EXPECT_EQ(sent_with_subject("Plans for Friday"), 0u);
    }
}

}  // namespace
