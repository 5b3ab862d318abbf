/*
 * Runs draft actions (update, find, delete) against a fake Gmail, then checks the requests in its
 * journal, the drafts it holds and the state stored locally. A typical test makes a draft with
 * new_draft, turns it into an action row with draft_action, runs the row and reads the result with
 * state_of, outcome and drafts_requests. The order of making and running rows matters: a row made
 * before another one runs stands for work queued earlier. The journal and the fake's drafts build
 * up during a test, so loops that count them clear them first. The closing tests check how a
 * Message-ID becomes a search query.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "actions/action_manager.h"
#include "composer/drafts/draft_gmail_operations.h"
#include "content/attachment_utility.h"
#include "content/message_id_utility.h"
#include "gmail_world.h"

namespace {

using kova_test::run_until;
using kova_test::transaction;
using platform::entity::key;

class DraftGmailTest : public kova_test::GmailDraftWorld {
  protected:
    // Resolves the draft inside a read transaction before following its relation. The draft must
    // have a message id object, since that pointer is followed unchecked; an object without a
    // value gives empty text.
    std::string message_id_of(const std::shared_ptr<VKOLocalMessage>& draft) {
        return read<std::string>([&](transaction& tx) {
            return in_transaction(tx, draft)->messageId()->messageId().value_or("");
        });
    }
    // Parsing throws on a body that is not JSON, so pass entries of uploads, not of a GET or
    // DELETE without a body.
    static nlohmann::json body_of(const fake_google::journal_entry& e) {
        return nlohmann::json::parse(e.body);
    }
};

TEST_F(DraftGmailTest, FirstUpdateCreatesAndTheNextUpdatesTheStoredDraft) {
    auto draft = new_draft(ann_);
    run_action(draft_action(draft, vko_action_type::update_draft));
    // Kept as a snapshot: the id stored by the create is compared with the path of the second
    // request and with the state after it.
    auto first = state_of(draft);
    EXPECT_FALSE(first.gmail_draft_id.empty());
    EXPECT_FALSE(first.gmail_message_id.empty());
    EXPECT_EQ(first.online, 1);

    run_action(draft_action(draft, vko_action_type::update_draft));
    auto requests = drafts_requests();
    // A fatal check, because requests[0] and requests[1] are indexed below and a shorter list
    // would be read out of range.
    ASSERT_EQ(lines(requests),
              (std::vector<std::string>{"POST /gmail/v1/users/me/drafts",
                                        "PUT /gmail/v1/users/me/drafts/" + first.gmail_draft_id}));
    EXPECT_EQ(mailbox_of(requests[0]), ann);
    EXPECT_EQ(fake_drafts(ann), 1u);
    EXPECT_EQ(state_of(draft).gmail_draft_id, first.gmail_draft_id);

    // What travels is the draft's own MIME form.
    auto raw =
        fake_google::base64url_decode(body_of(requests[1])["message"]["raw"].get<std::string>());
    // The message is taken from the second request, so this also shows that an update sends the
    // whole draft again and not just what changed.
    EXPECT_NE(raw.find("Subject: Plans for Friday"), std::string::npos) << raw;
    EXPECT_NE(raw.find("<" + message_id_of(draft) + ">"), std::string::npos) << raw;
    EXPECT_NE(raw.find("bob@example.org"), std::string::npos) << raw;
    EXPECT_NE(raw.find("See you there"), std::string::npos) << raw;
}

// An auto-save's upload leaves the files out: such a copy on Gmail is not
// the draft, so the draft stays not online and the next start uploads it
// again, files and all.
TEST_F(DraftGmailTest, AnUploadMarksTheDraftOnlineOnlyWhenItCarriedTheFiles) {
    // One upload: whether the draft has a file, whether the upload is told to carry files, and the
    // online mark expected afterwards.
    struct row {
        const char* name;
        bool with_file;
        std::int16_t include_attachments;
        std::int16_t online;
    };
    // The mark depends on both inputs. With include_attachments 0, a draft without a file still
    // ends at 1, as nothing was left out, while a draft with a file ends at 0. The same file with
    // include_attachments 1 gives 1.
    const row table[] = {
        {"no file, files left out", false, 0, 1},
        {"a file, files left out", true, 0, 0},
        {"a file, files carried", true, 1, 1},
    };
    const auto source = root_ / "figures.csv";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an attachment refers to it.
    std::ofstream(source) << "Q1,1200\n";
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        auto draft = new_draft(ann_);
        if (r.with_file)
            write([&](transaction& tx) {
                // The attachment is tied to the draft as resolved in this same transaction. The 8
                // passed below equals the length of the text written above: seven visible
                // characters and a newline.
                auto d = in_transaction(tx, draft);
                auto a = tx.insert<VKOLocalAttachment>();
                a->set_message(d);
                a->set_date(d->date());
                populate_local_attachment(*a, false, std::nullopt, 8, "figures.csv", source);
            });
        VKOLocalMessageInfo info(draft);
        // Has to be set before the action is created, because the action is built from this info.
        info.include_attachments = r.include_attachments;
        std::shared_ptr<VKOAction> action;
        // The row is created inside the write and handed out through the captured pointer, so it
        // runs after that transaction has ended.
        write([&](transaction& tx) {
            action = VKODraftRecipientUtility::create_send_draft_action(
                info, vko_action_type::update_draft, nullptr, tx);
        });
        run_action(action);
        const auto state = state_of(draft);
        // Gmail holds a copy in all three cases; the stored id alone therefore does not tell
        // whether that copy is complete.
        EXPECT_FALSE(state.gmail_draft_id.empty());
        EXPECT_EQ(state.online, r.online);
    }
}

TEST_F(DraftGmailTest, OnlyRepliesJoinTheirThread) {
    auto replied = received(ann_, ann);
    // Read without a check, so the received message must carry a thread id.
    const auto thread_id = *replied->gmailThreadId();
    for (auto [type, joins] :
         {std::pair{composer_type::forward, false}, std::pair{composer_type::reply, true},
          std::pair{composer_type::reply_all, true}}) {
        // Without this the journal would still hold the upload of the previous type, and the count
        // of one request below would fail from the second round on.
        fake.journal().clear();
        // A new draft per type makes each upload a first one, whose body is the create request.
        run_action(draft_action(new_draft(ann_, type, replied), vko_action_type::update_draft));
        auto requests = drafts_requests();
        ASSERT_EQ(requests.size(), 1u);
        auto message = body_of(requests[0])["message"];
        // For a forward the key must be absent altogether, not present with an empty value.
        EXPECT_EQ(message.contains("threadId"), joins) << raw_value(type);
        // The guard also matters for the lookup itself: operator[] on a non-const JSON object adds
        // a missing key as null.
        if (joins) {
            EXPECT_EQ(message["threadId"], thread_id);
        }
    }
}

// With no Gmail id there is nothing to delete remotely, so the action skips the request, marks the
// local draft deleted and still ends as done, not as failed.
TEST_F(DraftGmailTest, DeleteOfADraftNeverOnlineSendsNothingAndStillRemovesIt) {
    auto draft = new_draft(ann_);
    // The row is kept in a variable so that its outcome can be read after the run. The trailing 1
    // asks for the local draft to be removed too.
    auto row = draft_action(draft, vko_action_type::delete_draft, 1);
    run_action(row);
    EXPECT_TRUE(drafts_requests().empty());
    EXPECT_EQ(state_of(draft).deleted, 1);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
}

TEST_F(DraftGmailTest, FindStoresTheFoundDraftAndAnEmptyListWritesNothing) {
    auto lonely = new_draft(ann_);
    auto known = new_draft(ann_);
    // Puts the draft straight into the fake's state with the Message-ID of the local one. This
    // leaves no journal entry, which is why exactly two requests are expected below.
    const auto known_id = fake.with_state([&](fake_google::fake_state& s) {
        return s.account(ann).create_draft(
            "From: " + ann + "\r\nTo: bob@example.org\r\nSubject: x\r\nMessage-ID: <" +
                message_id_of(known) + ">\r\n\r\nbody\r\n",
            "");
    });
    // The draft without a match goes first, so finds[0] is its lookup.
    run_action(draft_action(lonely, vko_action_type::find_draft));
    run_action(draft_action(known, vko_action_type::find_draft));

    auto finds = drafts_requests();
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_EQ(finds[0].method, "GET");
    // The id goes into the search as a quoted term without angle brackets, although the message
    // header has them.
    EXPECT_EQ(finds[0].params("q"),
              std::vector<std::string>{"rfc822msgid:\"" + message_id_of(lonely) + "\""});
    // An empty result leaves the draft as it was: no id and not online. A match stores the id and
    // sets the online mark.
    auto none = state_of(lonely);
    EXPECT_TRUE(none.gmail_draft_id.empty());
    EXPECT_EQ(none.online, 0);
    EXPECT_EQ(state_of(known).gmail_draft_id, known_id);
    EXPECT_EQ(state_of(known).online, 1);

    // A Message-ID carrying search words of its own is not looked up.
    auto hostile = new_draft(ann_);
    // Put into the query unchanged, this text would add a second condition after OR and could
    // match unrelated mail. The lookup is dropped before a request is made, and the row still ends
    // as done.
    write([&](transaction& tx) {
        in_transaction(tx, hostile)->messageId()->set_messageId(std::string("a@b OR in:inbox"));
    });
    fake.journal().clear();
    auto row = draft_action(hostile, vko_action_type::find_draft);
    run_action(row);
    EXPECT_TRUE(drafts_requests().empty());
    EXPECT_TRUE(state_of(hostile).gmail_draft_id.empty());
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
}

TEST_F(DraftGmailTest, AnUploadAskedToRemoveTheDraftRemovesItOnlyOnSuccess) {
    auto kept = new_draft(ann_);
    // No repeat count is given, and the rule is used up by the first matching POST. The second
    // draft's upload further down therefore gets through without the rule being cleared.
    fake.failures().add({.method = "POST", .path_pattern = ".*/drafts", .status = 400});
    auto failed = draft_action(kept, vko_action_type::update_draft, 1);
    run_action(failed);
    auto state = state_of(kept);
    // A failed upload must leave the local draft in place even though removal was asked for, as it
    // is then the sole copy of the text.
    EXPECT_EQ(state.deleted, 0);
    EXPECT_EQ(state.editing, 0) << "no longer marked as being edited";
    EXPECT_TRUE(state.gmail_draft_id.empty());
    EXPECT_EQ(outcome(failed).first, raw_value(vko_action_run_state::failed));

    auto removed = new_draft(ann_);
    run_action(draft_action(removed, vko_action_type::update_draft, 1));
    state = state_of(removed);
    // After a successful upload with removal the Gmail id stays stored, while the draft is marked
    // deleted and no longer online.
    EXPECT_FALSE(state.gmail_draft_id.empty());
    EXPECT_EQ(state.deleted, 1);
    EXPECT_EQ(state.online, 0);
    // The deleted mark is not enough: the message must also have left the drafts folder locally.
    EXPECT_FALSE(read<bool>([&](transaction& tx) {
        return VKOMessageUtility::is_in_folder_type(*in_transaction(tx, removed),
                                                    folder_type::draft);
    }));
}

// A composer's save still running when the user discards: its upload comes
// after the delete and must not bring the Gmail draft back.
TEST_F(DraftGmailTest, AnUploadQueuedBeforeADiscardDoesNothing) {
    auto draft = new_draft(ann_);
    run_action(draft_action(draft, vko_action_type::update_draft));
    ASSERT_EQ(fake_drafts(ann), 1u);
    // Made before the delete runs, so this row dates from a time when the draft still existed and
    // had a Gmail id.
    auto late = draft_action(draft, vko_action_type::update_draft);
    run_action(draft_action(draft, vko_action_type::delete_draft, 1));
    ASSERT_EQ(fake_drafts(ann), 0u);
    // Counted after the delete, so any request by the late row would show as a difference.
    const auto before = drafts_requests().size();
    run_action(late);
    EXPECT_EQ(drafts_requests().size(), before) << "no request for a discarded draft";
    EXPECT_EQ(fake_drafts(ann), 0u);
    EXPECT_EQ(state_of(draft).deleted, 1);
    // Accepts any outcome but failed, since a failed row would count as work still to be done.
    EXPECT_NE(outcome(late).first, raw_value(vko_action_run_state::failed))
        << "nothing is left to retry";
}

TEST_F(DraftGmailTest, TwoUpdatesQueuedBeforeTheFirstUploadMakeOneGmailDraft) {
    auto draft = new_draft(ann_);
    // Both snapshots are taken while the draft has no Gmail id yet.
    auto first = shadow_of(draft_action(draft, vko_action_type::update_draft));
    auto second = shadow_of(draft_action(draft, vko_action_type::update_draft));
    // Runs both in order. The second snapshot knows no Gmail id, so its run has to pick up the id
    // stored by the first; going by its own snapshot would send a second POST.
    run_shadows({first, second});
    const auto id = state_of(draft).gmail_draft_id;
    EXPECT_EQ(lines(drafts_requests()),
              (std::vector<std::string>{"POST /gmail/v1/users/me/drafts",
                                        "PUT /gmail/v1/users/me/drafts/" + id}));
    EXPECT_EQ(fake_drafts(ann), 1u);
}

// Gmail made the draft but its answer was lost: the next try of the upload,
// the same row run again or a later save, finds the draft by its Message-ID
// and updates it rather than making a second one. A try that never reached
// Gmail finds nothing and creates.
TEST_F(DraftGmailTest, AnUploadWhoseAnswerWasLostUpdatesTheDraftGmailMade) {
    // Describes the first try and the retry: whether the create took effect on Gmail, and whether
    // the same row runs again or a new one is made.
    struct row {
        const char* name;
        bool reached_gmail;
        bool same_row;
    };
    const row table[] = {
        {"the row retried", true, true},
        {"a later save", true, false},
        {"a later save after a try that never arrived", false, false},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // Drops the draft left by the previous round, so the counts of 0 or 1 below belong to this
        // round alone.
        fake.with_state([&](fake_google::fake_state& s) {
            for (const auto& [id, message] :
                 s.account(ann).list_drafts({.max_results = 1000}).items)
                s.account(ann).delete_draft(id);
        });
        auto draft = new_draft(ann_);
        // With carry_out the fake performs the create and still answers 503. Without it the
        // request fails with no draft made.
        fake.failures().add({.method = "POST",
                             .path_pattern = ".*/drafts",
                             .status = 503,
                             .carry_out = r.reached_gmail});
        auto first = draft_action(draft, vko_action_type::update_draft);
        run_action(first);
        ASSERT_EQ(outcome(first).first, raw_value(vko_action_run_state::failed));
        // Locally both kinds of failure look the same: the row failed and no id is stored. The
        // next try therefore has to ask Gmail.
        ASSERT_TRUE(state_of(draft).gmail_draft_id.empty());
        ASSERT_EQ(fake_drafts(ann), r.reached_gmail ? 1u : 0u);

        // Typed on meanwhile.
        write([&](transaction& tx) { in_transaction(tx, draft)->set_html("<p>At eight</p>"); });
        // Removes the failed POST from the journal, so the list checked below starts with the
        // retry.
        fake.journal().clear();
        // Either the failed row itself, marked as a retry, or a fresh row for the same draft. Both
        // must take the path that looks the draft up first.
        auto next = first;
        if (r.same_row)
            write([&](transaction& tx) { in_transaction(tx, first)->set_action_retry(1); });
        else
            next = draft_action(draft, vko_action_type::update_draft);
        run_action(next);

        EXPECT_EQ(outcome(next).first, raw_value(vko_action_run_state::done));
        ASSERT_EQ(fake_drafts(ann), 1u);
        // Copies the id and the raw text out while the state is held, so both remain usable after
        // the callback returns.
        const auto [gmail_id, raw] = fake.with_state([&](fake_google::fake_state& s) {
            auto [id, message] = s.account(ann).list_drafts({.max_results = 1}).items.front();
            return std::pair{id, message->raw};
        });
        EXPECT_EQ(state_of(draft).gmail_draft_id, gmail_id);
        // Text changed after the failed try must be what Gmail ends up with, so finding the draft
        // is not enough; it has to be updated too.
        EXPECT_NE(raw.find("At eight"), std::string::npos) << raw;
        auto requests = drafts_requests();
        // The lookup comes first in all cases, and its result picks the next request: PUT to the
        // found id, or POST when nothing was found.
        ASSERT_EQ(lines(requests), (std::vector<std::string>{
                                       "GET /gmail/v1/users/me/drafts",
                                       r.reached_gmail ? "PUT /gmail/v1/users/me/drafts/" + gmail_id
                                                       : "POST /gmail/v1/users/me/drafts"}));
        EXPECT_EQ(requests[0].params("q"),
                  std::vector<std::string>{"rfc822msgid:\"" + message_id_of(draft) + "\""});
    }
}

// The process was killed while an auto-save's upload ran, so its row stays
// running and the draft not online. The next start resumes the row and also
// queues an upload of the draft: together they leave one Gmail draft, the
// one the killed run made if its create had reached Gmail. Uploads answer
// slowly here, as under load, so that two uploads running side by side
// would both find no Gmail id.
TEST_F(DraftGmailTest, AnUploadLeftRunningByACrashAndTheStartsOwnUploadMakeOneGmailDraft) {
    // Both rounds must end with one draft, but the first starts with one on Gmail that the local
    // side does not know of, the second with none.
    for (const bool reached_gmail : {true, false}) {
        SCOPED_TRACE(reached_gmail ? "the create reached Gmail" : "nothing reached Gmail");
        // The delay rules added further down would otherwise carry over into the next round.
        fake.failures().clear();
        fake.with_state([&](fake_google::fake_state& s) {
            for (const auto& [id, message] :
                 s.account(ann).list_drafts({.max_results = 1000}).items)
                s.account(ann).delete_draft(id);
        });
        auto draft = new_draft(ann_);
        auto killed = draft_action(draft, vko_action_type::update_draft);
        // The failing answer leaves a draft on Gmail and no id stored locally. In the other round
        // the row is never run, so nothing was sent.
        if (reached_gmail) {
            fake.failures().add(
                {.method = "POST", .path_pattern = ".*/drafts", .status = 503, .carry_out = true});
            run_action(killed);
            ASSERT_EQ(fake_drafts(ann), 1u);
        }
        // Puts the row back to running, the state a killed process leaves behind, whatever the run
        // above had set.
        write([&](transaction& tx) {
            in_transaction(tx, killed)
                ->set_action_run_state(raw_value(vko_action_run_state::running));
        });
        ASSERT_EQ(state_of(draft).online, 0);
        // The optional tail in the pattern covers both forms of upload path: the bare drafts path
        // of a POST and the path with an id of a PUT. Lookups by GET are not slowed.
        for (const char* method : {"POST", "PUT"})
            fake.failures().add({.method = method,
                                 .path_pattern = ".*/drafts(/.*)?",
                                 .delay = std::chrono::milliseconds(1000),
                                 .times = -1});
        fake.journal().clear();

        auto manager = VKOActionManager::make();
        const auto inbox = folder(on_main(ann_), folder_type::inbox);
        // Set before the pending actions are started. The folder is captured by value, so the
        // callback does not depend on this scope.
        manager->selected_folder = [inbox] { return inbox; };
        manager->reset_pending_actions();
        // Counts creates and updates together, adding 0 or 1 per line. A lookup in between adds
        // nothing.
        auto uploads = [&] {
            std::size_t n = 0;
            for (const auto& line : lines(drafts_requests()))
                n += line.starts_with("POST") || line.starts_with("PUT");
            return n;
        };
        // The resumed row and the start's own upload.
        EXPECT_TRUE(run_until([&] { return uploads() >= 2; }, std::chrono::seconds(30)))
            << testing::PrintToString(lines(drafts_requests()));
        // Two uploads in the journal do not mean the work is over, so the main loop runs until all
        // three queues are empty before the results are read.
        EXPECT_TRUE(run_until([&] {
            return manager->sender_queue.operation_count() == 0 &&
                   manager->action_remote_queue.operation_count() == 0 &&
                   manager->action_local_queue.operation_count() == 0;
        }));
        manager->sender_queue.wait_until_all_operations_finished();
        manager->action_remote_queue.wait_until_all_operations_finished();
        manager->action_local_queue.wait_until_all_operations_finished();

        ASSERT_EQ(fake_drafts(ann), 1u) << testing::PrintToString(lines(drafts_requests()));
        const auto gmail_id = fake.with_state([&](fake_google::fake_state& s) {
            return s.account(ann).list_drafts({.max_results = 1}).items.front().first;
        });
        EXPECT_EQ(state_of(draft).gmail_draft_id, gmail_id);
        // The resumed row itself must reach done; a good result from the other upload would not be
        // enough.
        EXPECT_EQ(outcome(killed).first, raw_value(vko_action_run_state::done));
    }
}

TEST_F(DraftGmailTest, AnUpdateOfADraftGoneFromGmailCreatesItAnew) {
    auto draft = new_draft(ann_);
    run_action(draft_action(draft, vko_action_type::update_draft));
    const auto old_id = state_of(draft).gmail_draft_id;
    // Deletes the draft on the fake alone, so the local side still holds the old id and tries to
    // update it.
    fake.with_state([&](fake_google::fake_state& s) { s.account(ann).delete_draft(old_id); });

    auto row = draft_action(draft, vko_action_type::update_draft);
    run_action(row);
    const auto new_id = state_of(draft).gmail_draft_id;
    EXPECT_FALSE(new_id.empty());
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(outcome(row).first, raw_value(vko_action_run_state::done));
    EXPECT_EQ(fake_drafts(ann), 1u);
    auto requests = drafts_requests();
    // The three are the first create, the update answered with 404 and the new create. The last
    // two come from one run of the row, which ends as done without a retry.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].status, 404);
    EXPECT_EQ(requests[2].method, "POST");
}

TEST_F(DraftGmailTest, DeleteAfterAChangeOfSenderReachesTheMailboxOfTheDraft) {
    auto draft = new_draft(ann_);
    run_action(draft_action(draft, vko_action_type::update_draft));
    ASSERT_EQ(fake_drafts(ann), 1u);
    // The old draft of a change of sender names the new sender.
    write([&](transaction& tx) {
        in_transaction(tx, draft)->set_sender(in_transaction(tx, carol_));
    });
    fake.journal().clear();

    run_action(draft_action(draft, vko_action_type::delete_draft, 1));
    auto requests = drafts_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(mailbox_of(requests[0]), ann);
    EXPECT_EQ(fake_drafts(ann), 0u);
}

TEST(SentMessageIdQuery, OnlyASingleMessageIdTokenIsLookedUp) {
    // Accepted ids are stripped of angle brackets and quoted. Spaces, quotes, parentheses, braces,
    // a missing or second at sign and empty text all give no query, so such an id is never
    // searched for in part.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"etPan.1.2.3@kova.test", R"(rfc822msgid:"etPan.1.2.3@kova.test" in:sent)"},
        {"<a+b=c@host.example>", R"(rfc822msgid:"a+b=c@host.example" in:sent)"},
        {"a b@host", std::nullopt},
        {"a\"@host", std::nullopt},
        {"a@host) OR (in:inbox", std::nullopt},
        {"a@host OR x@y", std::nullopt},
        {"{a@host}", std::nullopt},
        {"no-at-sign", std::nullopt},
        {"a@b@c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, query] : cases) {
        EXPECT_EQ(sent_message_id_query(id), query) << id;
        // Among the drafts, the same term without the folder.
        auto draft_query = query ? std::optional(query->substr(0, query->size() - 8)) : query;
        // The expected value drops the last 8 characters, the length of " in:sent" with its
        // leading space. An id refused for sent mail must be refused for drafts as well.
        EXPECT_EQ(draft_message_id_query(id), draft_query) << id;
    }
}

// Ties the generator to the lookup rule. An id the query refuses could never be found again after
// a lost answer, so even addresses with non-ASCII domains, brackets, braces or no at sign must
// yield an accepted id.
TEST(SentMessageIdQuery, EveryMadeMessageIdCanBeLookedUp) {
    for (const char* mail :
         {"ann@example.com", "ann@b\u00fccher.example", "ann@\u65e5\u672c.example",
          "ann@sehr-lange-stra\u00dfen-namen-der-firma.example", "ann@[192.0.2.1]",
          "ann@{brace}.example", "no-at-sign"}) {
        const std::string id = VKOMessageIdUtility::generateMessageId(mail);
        EXPECT_TRUE(sent_message_id_query(id)) << mail << " gave " << id;
    }
}

}  // namespace
