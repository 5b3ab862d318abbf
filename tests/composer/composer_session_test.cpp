// A composer's flows without a window: auto-save ticks on a virtual clock,
// the pre-send checks and the send, the close paths and the change of
// sender, against a scripted window (questions answered from a list), a
// scripted network and a recording action engine.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "Core/operations/base_operation.h"
#include "actions/action_vocabulary.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/window/composer_session.h"
#include "draft_world.h"
#include "platform/dispatch/clock.h"
#include "platform/net/reachability_monitor.h"
#include "store/in_transaction.h"
#include "store/shadow/account_shadow.h"
#include "tests/support/shared_log.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::reachability_status;

// Drives a composer session from outside: a test edits the message, moves a manual clock or calls
// send, close_composer or change_sender, then looks at the window's record, the actions asked for
// and the stored draft. open_session joins these parts and gives the session callbacks that write
// into the fixture. An action is answered at once or, with answer_actions_ false, when the test
// calls its block. Saves pass through the keeper's queue and end on the main loop, so settle comes
// before checks on finished work and is left out where a test looks at work still queued.
class scripted_network final : public platform::reachability_monitor {
  public:
    // Setting this reports nothing by itself. A test that wants the session told of the change
    // also calls reachability_changed.
    reachability_status now{reachability_status::state::reachable, ""};
    report on_change;
    reachability_status status() const override { return now; }
    void start(report r) override { on_change = std::move(r); }
    void stop() override { on_change = nullptr; }
};

// Keeps what the session tells the window and answers from fields the test has set beforehand.
// Callbacks run before the method returns, apart from attachments_added while copies_pending is
// set, so the session gets its answers inside its own call.
struct scripted_window final : VKOComposerSurface {
    bool window = true;
    bool hidden = false;
    bool closed = false;
    int shown_again = 0;
    // Button indexes, used up from the front, one for each question. Once they run out the answer
    // is -1, the value the tables use for a question closed without a choice.
    std::deque<int> answers;
    std::vector<std::string> asked;
    std::vector<VKOError> errors;
    std::optional<VKOError> signature_error;
    std::vector<std::string> senders_shown;
    std::function<void()> on_flush;

    bool has_window() const override { return window; }
    void ask(const VKOComposerQuestion& q, std::function<void(int)> answer) override {
        // Title and text share one string with a bar between them; PreSendChecks cuts at the first
        // bar to compare titles alone.
        asked.push_back(q.title + "|" + q.text);
        int a = answers.empty() ? -1 : answers.front();
        // Taken off before the callback runs, so a question asked from inside that callback gets
        // the next answer.
        if (!answers.empty()) answers.pop_front();
        answer(a);
    }
    void present_error(const VKOError& e) override { errors.push_back(e); }
    void flush(std::function<void()> done) override {
        // The hook runs before done, so a change it makes to the message is in place when the
        // session goes on with its save.
        if (on_flush) on_flush();
        done();
    }
    // Files still being copied hold the answer back until copies_done().
    bool copies_pending = false;
    // Names of files that could not be added. std::exchange empties the list as it is handed out,
    // so if several callbacks wait, the first one gets the names and the others get none.
    std::vector<std::string> failed_copies;
    std::vector<std::function<void(std::vector<std::string>)>> waiting_for_copies;
    void attachments_added(std::function<void(std::vector<std::string>)> done) override {
        if (copies_pending)
            waiting_for_copies.push_back(std::move(done));
        else
            done(std::exchange(failed_copies, {}));
    }
    void copies_done() {
        // Cleared before the callbacks run, so one that calls attachments_added again is answered
        // at once. The waiting list is swapped out first too, so such a call cannot change the
        // vector being walked.
        copies_pending = false;
        for (auto& done : std::exchange(waiting_for_copies, {}))
            done(std::exchange(failed_copies, {}));
    }
    void hide_window() override { hidden = true; }
    void show_window() override {
        hidden = false;
        // Tells a window that went away and came back from one that was never hidden; hidden is
        // false for both.
        ++shown_again;
    }
    void close_window() override { closed = true; }
    void close_suggestions() override {}
    void change_signature(const std::shared_ptr<VKOAccount>&,
                          std::function<void(std::optional<VKOError>)> done) override {
        done(signature_error);
    }
    void show_sender(const std::shared_ptr<VKOAccount>& account) override {
        senders_shown.push_back(account->mail().value_or(""));
    }
    // The page counts as started unless a test sets loading or failed.
    VKOEditorPageState editor = VKOEditorPageState::ready;
    VKOEditorPageState editor_state() const override { return editor; }
};

// Holds the composer's queue until opened, so that the user can act while
// the work behind it waits.
class queue_gate final : public VKOBaseOperation {
  public:
    std::promise<void> open;
    void execute() override {
        // Blocks the thread that executes the operation, so the promise has to be fulfilled from
        // another one, here the test's.
        opened_.wait();
        finish({}, nullptr);
    }

  private:
    // Stands after open because members are initialised in the order they are declared, and this
    // one takes its future from that promise. A promise gives out its future only once, so it is
    // taken here and kept.
    std::shared_future<void> opened_ = open.get_future().share();
};

// One call of perform_action, copied so that the test can look at it and end it long after the
// call has returned.
struct performed {
    vko_action_type type;
    VKOLocalMessageInfo info;
    // What the engine calls once it has made the action.
    std::function<void()> made;
    // Called with std::nullopt for success or with an error for a failure. It can be empty, which
    // is why perform_action checks it before answering.
    VKOActionManager::completion block;
};

// Holds one session at a time with everything it is connected to. The callbacks read these members
// when they are called, so a test can change an answer or a preference in the middle of a flow.
class ComposerSessionTest : public DraftWorld {
  protected:
    void SetUp() override {
        DraftWorld::SetUp();
        setup_shared_log();
        // Installed before open_session, so that the auto-save timer of the session follows
        // advance in tick and not real time.
        clock_ = std::make_shared<platform::manual_clock>();
        platform::set_clock(clock_);
        auto monitor = std::make_unique<scripted_network>();
        // Taken before the move, after which reachability_ owns the monitor. The plain pointer is
        // good only as long as that owner, and each SetUp replaces both.
        network_ = monitor.get();
        reachability_ = std::make_unique<VKOReachability>(std::move(monitor));
        // The draft starts with a sender, a subject and a valid recipient, so a send raises no
        // question until a test takes one of them away or adds something to ask about.
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            auto d = add_message<VKOLocalMessage>(tx, a, "local", at(), {folder_type::draft});
            d->set_sender(a);
            d->set_subject("Plans");
            d->add_to(address(tx, "t1@out.test", "T1"));
            d->set_html("<p>Hello</p>");
            d->set_zguid("DRAFT-1");
            // Marks the draft as being edited; the send test expects the last save to have put
            // this back to 0.
            d->set_local_editing_draft(1);
            draft_ = d;
        });
        open_session();
    }
    // A composer on the draft with a fresh window, network and engine.
    void open_session() {
        window_ = std::make_shared<scripted_window>();
        // The records start empty for each session, so index 0 is the first action of the composer
        // opened here. The stored draft is not reset and keeps what an earlier session saved.
        actions_.clear();
        events_.clear();
        app_errors_.clear();
        VKOComposerServices services;
        services.reachability = reachability_.get();
        services.perform_action = [this](vko_action_type type, VKOActionManager::arguments args) {
            // Recorded before it is answered, so the entry is already there if the answer makes
            // the session ask for a further action. The draft info is read without a check, so
            // each action has to carry one.
            actions_.push_back({type, *args.draft_info, args.local_block, args.block});
            events_.push_back(std::string(action_case_name(type)));
            // Answers with success inside the call itself. With answer_actions_ false the action
            // stays open until the test calls the recorded block.
            if (answer_actions_ && args.block) args.block(std::nullopt);
        };
        services.present_app_error = [this](const VKOError& e) { app_errors_.push_back(e); };
        // Read afresh at each call, which lets PreSendChecks change the preference while one
        // session lives on.
        services.default_sender = [this] { return default_sender_; };
        session_ = std::make_shared<VKOComposerSession>(window_, services);
        // draft_ is the row as the writing transaction had it; the session and its message are
        // given the main context's object instead.
        auto message = VKOComposerProxyMessageUtility::create_composer_message(on_main(draft_));
        session_->start(on_main(draft_), message);
    }
    void TearDown() override {
        // The session goes first, and the loop then runs while the store and the manual clock are
        // still there for work it left behind. Several table tests call this and SetUp themselves
        // between rows, so the pair has to work repeatedly within one test.
        session_.reset();
        settle();
        platform::set_clock(nullptr);
        DraftWorld::TearDown();
    }

    // Lets the queued main-loop work and the composer's store writes end.
    void settle() {
        // The writes end on the main loop, so the loop runs while waiting.
        for (int i = 0; i < 3; ++i) {
            // The end of one save can queue another, so a single look at an empty queue is not
            // enough and the wait is done three times. In TearDown no session is left and only the
            // loop runs.
            if (session_)
                run_until([&] { return session_->keeper().queue.operation_count() == 0; });
            // The condition never holds, so the loop turns for the full 20 ms, about 60 ms over
            // the three rounds.
            run_until([] { return false; }, 20ms);
        }
    }
    // Stands for typing without going through the page. The mark matters as much as the text: tick
    // reads it to know whether a save is due.
    void type(const std::string& html) {
        session_->composer_message->html = html;
        session_->composer_message->mark_modified();
        settle();
    }
    // The timer fires from its own thread, some time after the clock moves:
    // a tick with something to save is waited for by the line it writes.
    void tick() {
        // Read before the clock moves, because a save that succeeds clears the mark.
        const bool due = session_->composer_message->is_modified();
        const auto before = count("auto_save");
        clock_->advance(5s);
        // Waits only if a line is expected. For an unchanged message none comes, and the wait
        // would merely run to its limit.
        if (due) run_until([&] { return count("auto_save") > before; });
        settle();
    }
    // The body the stored draft's page carries.
    std::string stored_body() {
        auto html = read<std::string>([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            // The text gone stands for a draft that no longer has a row, so a comparison with a
            // body fails and shows why.
            return d ? d->html().value_or("") : std::string("gone");
        });
        const auto start = html.find("<body>");
        const auto end = html.find("</body>");
        // Text without both tags is returned whole, as with the bare <p>Hello</p> that SetUp
        // stores. A body tag with attributes is not matched.
        if (start == std::string::npos || end == std::string::npos) return html;
        // 6 is the length of the opening tag. With it at 10 and the closing tag at 25, the cut
        // starts at 16 and takes 25 - 10 - 6 = 9 characters.
        return html.substr(start + 6, end - start - 6);
    }
    std::vector<vko_action_type> types() const {
        std::vector<vko_action_type> out;
        for (auto& a : actions_) out.push_back(a.type);
        return out;
    }
    // Matches the start of a line, so auto_save also counts the skip lines and those beginning
    // with auto_saved. The log belongs to the process, so tests compare with a count taken
    // earlier.
    static std::size_t count(const std::string& line) {
        return shared_log_lines_starting(line).size();
    }

    std::shared_ptr<platform::manual_clock> clock_;
    scripted_network* network_ = nullptr;
    std::unique_ptr<VKOReachability> reachability_;
    std::shared_ptr<VKOLocalMessage> draft_;
    std::shared_ptr<scripted_window> window_;
    std::shared_ptr<VKOComposerSession> session_;
    std::vector<performed> actions_;
    // Saves ended and actions asked for, in order.
    std::vector<std::string> events_;
    std::vector<VKOError> app_errors_;
    // What the session is told when it asks for the default sender; with pref_ask it puts the
    // sender question before a send.
    std::optional<std::string> default_sender_ = "pref_selected_accont";
    bool answer_actions_ = true;
};

TEST_F(ComposerSessionTest, AnUnchangedTickDoesNothingAndAChangedOneSavesAndUploads) {
    // The process's log holds the lines of the tests that ran before.
    const auto before = count("auto_save");
    // The trailing space keeps this to the lines of ended saves, which the shorter prefix above
    // counts together with the others.
    const auto saved_before = count("auto_saved ");
    tick();
    EXPECT_EQ(count("auto_save"), before) << "an unchanged message writes no log line";
    EXPECT_TRUE(actions_.empty());

    type("<p>Hello there</p>");
    tick();
    EXPECT_EQ(stored_body(), "<p>Hello there</p>");
    ASSERT_EQ(types(), std::vector{vko_action_type::update_draft});
    // An auto-save goes up without its attachments; Save Draft and a save at close set this to 1.
    EXPECT_EQ(actions_[0].info.include_attachments, 0);
    EXPECT_EQ(actions_[0].info.delete_local, 0);
    EXPECT_FALSE(session_->auto_saving);
    EXPECT_EQ(count("auto_saved "), saved_before + 1);
}

// Sets one busy flag at a time on a message that has changes, so the flag alone is the reason why
// the tick saves nothing.
TEST_F(ComposerSessionTest, EachBusyStateSkipsTheTickWithItsLogLine) {
    struct row {
        const char* line;
        std::function<void(VKOComposerSession&)> busy;
    };
    const std::vector<row> table = {
        {"auto_save sending skip", [](VKOComposerSession& s) { s.sending = true; }},
        {"auto_save dismissing skip", [](VKOComposerSession& s) { s.dismissing = true; }},
        {"auto_save auto_saving skip", [](VKOComposerSession& s) { s.auto_saving = true; }},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.line);
        const auto before = count(r.line);
        // Typed before the flag is set, so the message is modified and tick waits for a line; the
        // skip line starts with auto_save and ends that wait. Each row types its own text, so an
        // earlier body cannot pass for this one.
        type("<p>" + std::string(r.line) + "</p>");
        r.busy(*session_);
        tick();
        EXPECT_EQ(count(r.line), before + 1);
        EXPECT_NE(stored_body(), "<p>" + std::string(r.line) + "</p>");
        // The test set the flag and no running work will clear it. Left on, it could make the next
        // row's tick log the wrong skip line.
        session_->sending = session_->dismissing = session_->auto_saving = false;
    }
    EXPECT_TRUE(actions_.empty());
}

TEST_F(ComposerSessionTest, OfflineTheTimerRunsAndSavesLocallyAndTheUploadWaitsForTheNetwork) {
    // The status is what the session reads when it asks, and the call below is the news of the
    // change; going offline takes both.
    network_->now.value = reachability_status::state::not_reachable;
    session_->reachability_changed(false);
    EXPECT_TRUE(session_->has_auto_save_timer());
    type("<p>Typed offline</p>");
    tick();
    EXPECT_EQ(stored_body(), "<p>Typed offline</p>");
    EXPECT_TRUE(actions_.empty());

    network_->now.value = reachability_status::state::reachable;
    // Nothing is typed and no tick comes after this, so the upload that follows can only be the
    // one held back while offline.
    session_->reachability_changed(true);
    settle();
    EXPECT_EQ(types(), std::vector{vko_action_type::update_draft});
}

TEST_F(ComposerSessionTest, ASlowUploadDoesNotStopLocalSavesAndOnlyOneUploadRunsAtATime) {
    // Without an answer the first upload stays under way until the test calls its block.
    answer_actions_ = false;
    type("<p>one</p>");
    tick();
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_TRUE(session_->keeper().uploading());
    type("<p>two</p>");
    tick();
    EXPECT_EQ(stored_body(), "<p>two</p>") << "the local save does not wait for Gmail";
    EXPECT_EQ(actions_.size(), 1u) << "no second upload while one runs";
    // Ending the first upload is the only thing that happens here, so the second action comes from
    // the save that waited behind it.
    actions_[0].block(std::nullopt);
    settle();
    EXPECT_EQ(actions_.size(), 2u) << "the latest save goes up once the first upload ended";
}

// Save Draft uploads the draft with its attachments, once: the ticks after
// it find nothing to save, and an auto-save that waited for the network
// does not go up after it without them.
TEST_F(ComposerSessionTest, SaveDraftUploadsWithAttachmentsAndLeavesNothingForTheTicks) {
    // Both rounds use the same session, and the second starts from what the first left, so the
    // actions are cleared while the draft is not.
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "offline");
        actions_.clear();
        network_->now.value = online ? reachability_status::state::reachable
                                     : reachability_status::state::not_reachable;
        session_->reachability_changed(online);
        type(online ? "<p>saved online</p>" : "<p>saved offline</p>");
        if (!online) tick();  // an auto-save that waits for the network
        session_->menu_save_draft();
        settle();
        // The two marks part here: the save clears the one that makes a tick save, and the other
        // stays set.
        EXPECT_FALSE(session_->composer_message->is_modified());
        EXPECT_TRUE(session_->composer_message->is_ever_modified());
        tick();
        tick();
        // In the offline round this brings the network back, the moment at which a waiting
        // auto-save would go up. The online round was connected all along.
        network_->now.value = reachability_status::state::reachable;
        session_->reachability_changed(true);
        settle();
        // One upload in either round: offline, the tick's save and Save Draft end in a single
        // action, and it carries the attachments.
        ASSERT_EQ(types(), std::vector{vko_action_type::update_draft});
        EXPECT_EQ(actions_[0].info.include_attachments, 1);
        EXPECT_EQ(actions_[0].info.delete_local, 0);
    }
}

TEST_F(ComposerSessionTest, AFailedSaveIsTriedAgainOnTheNextTick) {
    const auto failures = count("cannot save draft ");
    type("<p>kept</p>");
    // The draft loses its sender for a while: no copy can be written.
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_sender(nullptr); });
    tick();
    // The tick tried once and logged one failure; settle does not move the clock, so no second try
    // can come in between.
    EXPECT_EQ(count("cannot save draft "), failures + 1);
    EXPECT_TRUE(session_->composer_message->is_modified()) << "the change is not forgotten";
    // Only the sender is put back and nothing is typed again, so the next tick saves because the
    // message still counts as modified.
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_sender(in_transaction(tx, a_)); });
    tick();
    EXPECT_EQ(stored_body(), "<p>kept</p>");
}

// ---- checks and send ----

TEST_F(ComposerSessionTest, PreSendChecks) {
    // One send for each row: the edit spoils the message, answers feeds the questions, titles
    // lists the questions expected in order, and sent says whether an action follows. An empty
    // sender_pref means the preference that asks nothing.
    struct row {
        const char* name;
        std::function<void(VKOComposerProxyMessage&)> edit;
        std::optional<std::string> sender_pref;
        bool window;
        std::deque<int> answers;
        std::vector<std::string> titles;
        bool sent;
    };
    // Leaves an address in reply-to alone, which does not count as a recipient.
    auto only_reply_to = [](VKOComposerProxyMessage& m) {
        m.to.clear();
        m.reply_to = {make_composer_address("r@out.test", "")};
    };
    auto blank_subject = [](VKOComposerProxyMessage& m) { m.subject.clear(); };
    // Makes an edit that puts in a single attachment with a name and a size but no file, enough
    // for a check that goes by the size field.
    auto attach = [](std::int64_t size) {
        return [size](VKOComposerProxyMessage& m) {
            VKOComposerAttachment a;
            a.name = "big.bin";
            a.size = size;
            m.attachments = {a};
        };
    };
    auto none = [](VKOComposerProxyMessage&) {};
    // The valid recipient from SetUp stays, so the question can only be about the reply-to entry.
    auto reply_to_no_address = [](VKOComposerProxyMessage& m) {
        m.reply_to = {make_composer_address("doe", "")};
    };
    // The size question starts at exactly 5000000 bytes: 4999999 passes without one. Answer 0 goes
    // ahead for the sender, subject and size questions, but for a bad or missing recipient it does
    // not send either. Where there is no window, a check that would ask stops the send silently.
    const std::vector<row> table = {
        {"reply-to no address", reply_to_no_address, {}, true, {0}, {"Invalid Recipient"}, false},
        {"no address, no window", reply_to_no_address, {}, false, {}, {}, false},
        {"reply-to only", only_reply_to, {}, true, {0}, {"No recipients"}, false},
        {"reply-to only, no window", only_reply_to, {}, false, {}, {}, false},
        {"ask sender, confirm", none, "pref_ask", true, {0}, {"Confirm Sender"}, true},
        {"ask sender, cancel", none, "pref_ask", true, {1}, {"Confirm Sender"}, false},
        {"ask sender, no window", none, "pref_ask", false, {}, {}, false},
        {"blank subject, send anyway", blank_subject, {}, true, {0}, {"Empty Subject"}, true},
        {"blank subject, closed", blank_subject, {}, true, {-1}, {"Empty Subject"}, false},
        {"4999999 bytes", attach(4999999), {}, true, {}, {}, true},
        {"5000000 bytes, dismiss", attach(5000000), {}, true, {1}, {"Attachments size"}, false},
        {"5000000 bytes, send", attach(5000000), {}, true, {0}, {"Attachments size"}, true},
    };
    // The rows share one session and their edits empty these fields, so the good values are copied
    // once and put back before each row.
    const auto original_to = session_->composer_message->to;
    const auto original_subject = session_->composer_message->subject;
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        auto& m = *session_->composer_message;
        m.to = original_to;
        m.reply_to.clear();
        m.subject = original_subject;
        m.attachments.clear();
        r.edit(m);
        default_sender_ = r.sender_pref.value_or("pref_selected_accont");
        window_->window = r.window;
        window_->answers = r.answers;
        window_->asked.clear();
        actions_.clear();
        window_->closed = false;
        session_->send(0);
        settle();
        std::vector<std::string> titles;
        for (auto& q : window_->asked) titles.push_back(q.substr(0, q.find('|')));
        EXPECT_EQ(titles, r.titles);
        EXPECT_EQ(!actions_.empty(), r.sent);
        EXPECT_EQ(window_->closed, r.sent);
        // The flag stays on after a send that went through and is off again after one that was
        // stopped, so the user can correct the message and retry.
        EXPECT_EQ(session_->sending, r.sent);
        if (!r.sent) continue;
        // Sent: a fresh composer for the next row.
        session_->sending = false;
    }
}

// Pasted as "Doe, John <john@x.org>; Roe" the two words without an address
// would go nowhere: the question names each before anything is sent.
TEST_F(ComposerSessionTest, TheAddressQuestionNamesEveryRecipientThatIsNoAddress) {
    auto& m = *session_->composer_message;
    // The first entry has a comma in its name and a real address, so it must not be listed. The
    // other two sit in different fields and are named in the order to, then bcc.
    m.to = {make_composer_address("john@x.org", "Doe, John"), make_composer_address("doe", "")};
    m.bcc = {make_composer_address("roe", "")};
    window_->answers = {0};
    session_->send(0);
    settle();
    ASSERT_EQ(window_->asked.size(), 1u);
    EXPECT_EQ(window_->asked[0],
              "Invalid Recipient|Not a mail address: doe, roe. Correct or remove it before "
              "sending.");
    EXPECT_TRUE(actions_.empty());
    EXPECT_FALSE(session_->sending);
}

TEST_F(ComposerSessionTest, TheSizeQuestionNamesTheSizeInThousands) {
    VKOComposerAttachment a;
    // 5000000 / 1000000 gives 5.0; counted in units of 1048576 the text would say 4.8.
    a.size = 5000000;
    session_->composer_message->attachments = {a};
    window_->answers = {1};
    session_->send(0);
    settle();
    ASSERT_EQ(window_->asked.size(), 1u);
    // A no-break space stands between the number and the unit, so an ordinary space in the text
    // would not match.
    EXPECT_EQ(window_->asked[0],
              "Attachments size|Attachments size is 5.0\u00a0MB. Are you sure you want to send "
              "this message?");
}

TEST_F(ComposerSessionTest, ASendSavesWithItsOptionsHandsOverAndCloses) {
    const auto already = count("already sending");
    const auto passed = count("composer_send send_and_archive 1");
    type("<p>Last words</p>");
    // Plays a page that hands over its last key only when flushed. A send that took the text
    // before the flush would store the earlier words.
    window_->on_flush = [&] { session_->composer_message->html = "<p>Last words!</p>"; };
    session_->send(1);
    // Comes before any settling, so it meets the first send still under way: one more already
    // sending line, and still one action.
    session_->send(1);
    settle();
    EXPECT_EQ(count("already sending"), already + 1);
    EXPECT_EQ(count("composer_send send_and_archive 1"), passed + 1);
    ASSERT_EQ(types(), std::vector{vko_action_type::send_draft});
    const auto& info = actions_[0].info;
    // In order: attachments go along, the local draft is to be deleted, the message is to be
    // archived because of send(1), and editing has ended.
    EXPECT_EQ(std::tuple(info.include_attachments, info.delete_local, info.send_archive,
                         info.end_editing),
              std::tuple(1, 1, 1, 1));
    // The recorder carries out no action, so the row can still be read although delete_local was
    // asked for.
    EXPECT_EQ(stored_body(), "<p>Last words!</p>") << "the flushed last key is sent";
    EXPECT_FALSE(fs::exists(*session_->composer_message->composer_folder));
    EXPECT_EQ(read<int>([&](transaction& tx) {
                  return in_transaction(tx, draft_)->local_editing_draft();
              }),
              0)
        << "editing ended with the last write";
    EXPECT_TRUE(window_->closed);
}

TEST_F(ComposerSessionTest, AFailedLastSaveBringsTheWindowBackWithTheError) {
    type("<p>Do not lose me</p>");
    // A draft without a sender cannot be written, so the last save of the send fails after the
    // text has been typed.
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_sender(nullptr); });
    settle();
    session_->send(0);
    settle();
    EXPECT_TRUE(actions_.empty());
    EXPECT_FALSE(window_->closed);
    EXPECT_FALSE(window_->hidden);
    EXPECT_EQ(window_->shown_again, 1);
    ASSERT_EQ(window_->errors.size(), 1u);
    EXPECT_TRUE(window_->errors[0].is(draft_error::missing_composer_message));
    EXPECT_FALSE(session_->sending) << "the user can send again";
    // A count over all keepers in the process. Expecting 0, and not an earlier value, also relies
    // on the tests before this one having left no send open.
    EXPECT_EQ(VKODraftKeeper::sends_in_progress(), 0u) << "nothing is being sent";
    // The composer goes on after the failure, so its folder has to stay, unlike after a send that
    // went through.
    EXPECT_TRUE(fs::is_directory(*session_->composer_message->composer_folder));
    EXPECT_TRUE(session_->has_auto_save_timer());
}

// The window goes at once, yet the send is not the engine's until the last
// save is written: the quit counts it from the Send until the engine has
// reported it.
TEST_F(ComposerSessionTest, ASendCountsAsInProgressFromTheSendUntilTheEngineLetsGo) {
    answer_actions_ = false;
    // The count is shared by the whole process, so the test compares with its value before the
    // send.
    const auto before = VKODraftKeeper::sends_in_progress();
    type("<p>Off it goes</p>");
    session_->send(0);
    // No settle has run yet: the window is hidden inside send itself, while the save and the
    // action are still to come.
    EXPECT_TRUE(window_->hidden);
    EXPECT_TRUE(actions_.empty()) << "the last save is still queued";
    EXPECT_EQ(VKODraftKeeper::sends_in_progress(), before + 1);
    settle();
    ASSERT_EQ(types(), std::vector{vko_action_type::send_draft});
    EXPECT_EQ(VKODraftKeeper::sends_in_progress(), before + 1) << "the send is running";
    // Only this report ends the send, and the count is back before the call returns, with no turn
    // of the main loop.
    actions_[0].block(std::nullopt);
    EXPECT_EQ(VKODraftKeeper::sends_in_progress(), before);

    // Drops the recorded action along with the callbacks it holds; letting go of them after the
    // report must not lower the count a second time.
    actions_.clear();
    EXPECT_EQ(VKODraftKeeper::sends_in_progress(), before) << "counted once";
}

// A quit that saves the open drafts ends the process only once their
// closes are over: a close counts from the close until the upload of its
// last save has ended, offline until that save is written, and a close
// whose save failed (the window back with its error) no longer counts.
TEST_F(ComposerSessionTest, AForcedCloseCountsAsInProgressUntilItsUploadHasEnded) {
    // The rows differ in where a close ends: online with the answer to its upload, offline with
    // the local save, and after a failed save with the window's return.
    struct row {
        const char* name;
        bool online;
        bool save_fails;
        // Counted once the local save has been written.
        std::size_t counted_after_save;
    };
    const row table[] = {
        {"online", true, false, 1},
        {"offline", false, false, 0},
        {"failed save", true, true, 0},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // Each row gets a new store, draft and session. The last row is torn down by the test
        // framework.
        TearDown();
        SetUp();
        answer_actions_ = false;
        // Only the status is set, without reachability_changed, so the offline row rests on the
        // session asking for it when the save has ended.
        network_->now.value = r.online ? reachability_status::state::reachable
                                       : reachability_status::state::not_reachable;
        const auto before = VKODraftKeeper::closes_in_progress();
        type("<p>keep me</p>");
        if (r.save_fails) {
            write([&](transaction& tx) { in_transaction(tx, draft_)->set_sender(nullptr); });
            settle();
        }
        // Closes with Save and without a question, as the forced row of ClosePaths shows.
        session_->force_closing = true;
        session_->close_composer();
        EXPECT_EQ(VKODraftKeeper::closes_in_progress(), before + 1) << "from the close";
        settle();
        EXPECT_EQ(VKODraftKeeper::closes_in_progress(), before + r.counted_after_save);
        EXPECT_EQ(window_->closed, !r.save_fails);
        if (r.counted_after_save == 0) continue;
        ASSERT_EQ(types(), std::vector{vko_action_type::update_draft});
        // The upload ends with an error here, and that counts as ended just as a success does.
        actions_[0].block(VKOError(draft_error::missing_draft));
        EXPECT_EQ(VKODraftKeeper::closes_in_progress(), before) << "the upload has ended";
    }
}

// A failure of a closing composer's upload, or of a send, once the engine
// has made its action is the engine's to tell: it tells the user of the
// ones it gives up on and retries the others quietly, so the composer does
// not show it a second time. A failure before the engine made the action is
// the composer's to show.
TEST_F(ComposerSessionTest, AnUploadOrSendFailingInTheEngineIsNotShownTwice) {
    // Pairs the two ways to hand over, a closing save and a send, with the two moments of failure;
    // made says whether the engine had already made the action.
    struct row {
        const char* name;
        bool send;
        bool made;
        std::size_t shown;
    };
    const row table[] = {
        {"closing save, its run failed", false, true, 0},
        {"closing save, never made", false, false, 1},
        {"send, its run failed", true, true, 0},
        {"send, never made", true, false, 1},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        answer_actions_ = false;
        type("<p>keep me</p>");
        if (r.send) {
            session_->send(0);
        } else {
            session_->force_closing = true;
            session_->close_composer();
        }
        settle();
        ASSERT_EQ(actions_.size(), 1u);
        // Comes before the failure, as it would in the engine. Leaving the call out plays a
        // failure from before the action was made.
        if (r.made && actions_[0].made) actions_[0].made();
        // The same error in all four rows, so whether it is shown depends on made and not on the
        // kind of failure.
        actions_[0].block(VKOError("http", 400));
        settle();
        EXPECT_EQ(app_errors_.size(), r.shown);
    }
}

// Files still being copied or zipped hold the last save of a send, of a
// Save at close and of Save Draft until they are added; a file that could
// not be added is named, with the window on screen, and nothing is sent
// or saved.
TEST_F(ComposerSessionTest, SavesWaitForTheFilesBeingAddedAndAFailedOneIsNamed) {
    // act starts the work while copies are pending, handed_over is the one action expected once
    // they end, and fails says that a copy did not succeed.
    struct row {
        const char* name;
        std::function<void(VKOComposerSession&)> act;
        vko_action_type handed_over;
        bool fails;
    };
    auto send = [](VKOComposerSession& s) { s.send(0); };
    // Sets the answer when it is called and not when the table is built, because open_session
    // makes a new window for each row.
    auto save_at_close = [&](VKOComposerSession& s) {
        window_->answers = {0};  // Save
        s.close_composer();
    };
    // Save Draft is wrapped in the wait here, while send and close_composer are called directly
    // and do their own waiting. The session is captured by reference and outlives the callback,
    // which runs in copies_done.
    auto save_draft = [](VKOComposerSession& s) {
        s.when_attachments_added([&s] { s.menu_save_draft(); });
    };
    const row table[] = {
        {"send", send, vko_action_type::send_draft, false},
        {"send, a copy failed", send, vko_action_type::send_draft, true},
        {"save at close", save_at_close, vko_action_type::update_draft, false},
        {"save at close, a copy failed", save_at_close, vko_action_type::update_draft, true},
        {"save draft", save_draft, vko_action_type::update_draft, false},
        {"save draft, a copy failed", save_draft, vko_action_type::update_draft, true},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // A new window and session on the same stored draft, so flags, questions and failed names
        // of the row before are gone.
        open_session();
        type("<p>With the folder</p>");
        window_->copies_pending = true;
        if (r.fails) window_->failed_copies = {"Big folder.zip"};
        r.act(*session_);
        settle();
        // The loop and the queue have had their time by now, so work that did not wait for the
        // copies would show here.
        EXPECT_TRUE(actions_.empty()) << "nothing before the copies end";
        window_->copies_done();
        settle();
        if (r.fails) {
            EXPECT_TRUE(actions_.empty());
            EXPECT_FALSE(window_->hidden);
            EXPECT_FALSE(window_->closed);
            ASSERT_FALSE(window_->asked.empty());
            // Looks at the last question, because the close rows have already asked whether to
            // save before the failed file is named.
            EXPECT_NE(window_->asked.back().find("Big folder.zip"), std::string::npos);
            EXPECT_FALSE(session_->sending);
            EXPECT_FALSE(session_->dismissing);
        } else {
            ASSERT_EQ(types(), std::vector{r.handed_over});
        }
    }
}

// ---- closing ----

TEST_F(ComposerSessionTest, ClosePaths) {
    // touched says whether anything was typed, questions how many are asked, and actions what is
    // handed to the engine; closed also decides whether the folder and the timer are expected to
    // remain.
    struct row {
        const char* name;
        bool touched;
        composer_type type;
        bool force;
        bool window;
        std::deque<int> answers;
        std::size_t questions;
        std::vector<vko_action_type> actions;
        bool closed;
    };
    using T = vko_action_type;
    // Answer 0 saves, 1 cancels, 2 discards, and -1 leaves the composer open like Cancel. An
    // untouched new message is discarded without a question, while an untouched reopened draft
    // still asks. Without a window a close that is not forced does nothing.
    const std::vector<row> table = {
        {"untouched new", false, composer_type::new_, false, true, {}, 0, {T::delete_draft}, true},
        {"untouched reopened draft", false, composer_type::editor, false, true, {1}, 1, {}, false},
        {"touched, Save", true, composer_type::reply, false, true, {0}, 1, {T::update_draft}, true},
        {"touched, Cancel", true, composer_type::reply, false, true, {1}, 1, {}, false},
        {"touched, closed question", true, composer_type::reply, false, true, {-1}, 1, {}, false},
        {"touched, Discard",
         true,
         composer_type::reply,
         false,
         true,
         {2},
         1,
         {T::delete_draft},
         true},
        {"forced", true, composer_type::reply, true, true, {}, 0, {T::update_draft}, true},
        {"touched, no window", true, composer_type::reply, false, false, {}, 0, {}, false},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        session_->composer_message->type = r.type;
        if (r.touched) type("<p>touched</p>");
        session_->force_closing = r.force;
        window_->window = r.window;
        window_->answers = r.answers;
        // Copied before the close, since the path is still needed to check the disk afterwards.
        const auto folder = *session_->composer_message->composer_folder;
        ASSERT_TRUE(fs::is_directory(folder));
        session_->close_composer();
        settle();
        EXPECT_EQ(window_->asked.size(), r.questions);
        EXPECT_EQ(types(), r.actions);
        EXPECT_EQ(window_->closed, r.closed);
        EXPECT_EQ(fs::exists(folder), !r.closed)
            << "the folder goes once the last save or the discard has ended, not before";
        if (!r.closed) {
            EXPECT_FALSE(session_->dismissing) << "a later close asks again";
            EXPECT_TRUE(session_->has_auto_save_timer());
        }
        if (r.actions == std::vector{T::update_draft}) {
            const auto& info = actions_[0].info;
            // The save at close asks for attachments, deletion of the local draft and an end to
            // editing, as a send does, but without sending.
            EXPECT_EQ(std::tuple(info.include_attachments, info.delete_local, info.end_editing),
                      std::tuple(1, 1, 1));
            EXPECT_EQ(stored_body(), "<p>touched</p>");
        }
        if (r.actions == std::vector{T::delete_draft}) {
            EXPECT_EQ(actions_[0].info.delete_local, 1);
        }
    }
}

// The body a page that has not started shows is not the message's, and the
// keys typed there reached nothing: closing keeps the draft as it was saved,
// never discards it, and a page that could not start sends nothing.
TEST_F(ComposerSessionTest, AComposerWhosePageNeverStartedKeepsItsDraft) {
    // Nothing is typed in either round, so the stored body has to remain the one from SetUp.
    for (auto state : {VKOEditorPageState::loading, VKOEditorPageState::failed}) {
        const bool failed = state == VKOEditorPageState::failed;
        SCOPED_TRACE(failed ? "failed" : "loading");
        TearDown();
        SetUp();
        session_->composer_message->type = composer_type::reply;
        window_->editor = state;
        // The send is tried for the failed page alone; the loading round checks only the close.
        if (failed) {
            session_->send(0);
            settle();
            EXPECT_TRUE(types().empty()) << "a page that could not start sent the message";
            ASSERT_EQ(window_->errors.size(), 1u);
            // The two errors are separate objects, so they are compared by the text the user would
            // read.
            EXPECT_EQ(window_->errors[0].localized_description(),
                      editor_page_failed_error().localized_description());
            EXPECT_FALSE(session_->sending);
            EXPECT_FALSE(window_->closed);
        }
        actions_.clear();
        session_->close_composer();
        settle();
        // Nobody is asked, and the close goes straight to the upload of the draft as it stands.
        EXPECT_TRUE(window_->asked.empty());
        ASSERT_EQ(types(), std::vector{vko_action_type::update_draft});
        EXPECT_EQ(actions_[0].info.delete_local, 1);
        EXPECT_EQ(stored_body(), "<p>Hello</p>");
        EXPECT_TRUE(window_->closed);
        // 0 shows that the close did not mark the draft as deleted.
        EXPECT_EQ(read<int>([&](transaction& tx) {
                      return in_transaction(tx, draft_)->local_deleted_draft();
                  }),
                  0);
    }
}

TEST_F(ComposerSessionTest, ASaveAtCloseThatFailsShowsTheWindowAgainWithTheError) {
    type("<p>keep me</p>");
    // Without a sender the save chosen at the question cannot be written, the same failure as in
    // the send test but reached through the close.
    write([&](transaction& tx) { in_transaction(tx, draft_)->set_sender(nullptr); });
    settle();
    window_->answers = {0};
    session_->close_composer();
    settle();
    EXPECT_TRUE(actions_.empty()) << "nothing is handed over";
    EXPECT_FALSE(window_->closed);
    EXPECT_FALSE(window_->hidden);
    EXPECT_EQ(window_->shown_again, 1);
    EXPECT_EQ(window_->errors.size(), 1u);
    EXPECT_FALSE(session_->dismissing) << "a later close asks again";
    EXPECT_TRUE(session_->has_auto_save_timer());
}

// A Discard has the last word over a save still on its way: a Save Draft
// waiting for its files is not written after it, and an auto-save written
// just before it is not uploaded.
TEST_F(ComposerSessionTest, NothingIsSavedOrUploadedAfterADiscard) {
    // before_close starts a save that cannot finish yet, after_close lets it go on once the window
    // is closed, and stored is the body expected at the end.
    struct row {
        const char* name;
        std::function<void()> before_close;
        std::function<void()> after_close;
        // In the first row the save had not begun before the Discard, so the old body stays. In
        // the second it was already queued and is still written, but not uploaded.
        const char* stored;
    };
    // Declared outside the table because two lambdas share it: one makes the gate and queues it,
    // the other opens it.
    std::shared_ptr<queue_gate> gate;
    const row table[] = {
        {"save draft waiting for its files",
         [&] {
             window_->copies_pending = true;
             session_->when_attachments_added([&] { session_->menu_save_draft(); });
         },
         [&] { window_->copies_done(); }, "<p>Hello</p>"},
        {"auto-save being written",
         [&] {
             gate = std::make_shared<queue_gate>();
             session_->keeper().queue.add_operation(gate);
             // Called directly, because tick would settle and so wait for a queue that the gate is
             // holding.
             session_->auto_save();
         },
         [&] { gate->open.set_value(); }, "<p>thrown away</p>"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        type("<p>thrown away</p>");
        r.before_close();
        window_->answers = {2};
        session_->close_composer();
        // Waits for the window alone; settle would wait for the save that is still held back.
        ASSERT_TRUE(run_until([&] { return window_->closed; }));
        r.after_close();
        settle();
        EXPECT_EQ(types(), std::vector{vko_action_type::delete_draft});
        EXPECT_EQ(stored_body(), r.stored);
    }
}

// The queued save still reads its attachment from the composer's folder:
// the folder goes only after it.
TEST_F(ComposerSessionTest, ADiscardWaitsForTheSaveStillQueued) {
    const auto file = *session_->composer_message->composer_folder / "notes.txt";
    std::ofstream(file) << "NOTES";
    // The file lies in the composer's own folder, so removing that folder too early would take it
    // away from the queued save.
    session_->composer_message->attachments.push_back(
        make_composer_attachment(platform::file_url(file), false, false, "", false, ""));
    type("<p>racing</p>");
    // Queued with no settle before the close, so the Discard finds it unfinished. Its callback
    // writes into the list that also takes the names of actions, which makes the order of the two
    // visible.
    session_->save_draft(VKOComposerSaveOptions::auto_save(),
                         [&](auto, auto) { events_.push_back("save"); });
    window_->answers = {2};
    session_->close_composer();
    settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"save", "delete_draft"}));
    // 1 shows that the queued save still found the file and took the attachment in.
    EXPECT_EQ(read<std::int64_t>([&](transaction& tx) {
                  return in_transaction(tx, draft_)->attachmentDownloadedCount();
              }),
              1);
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

// ---- change of sender ----

// A Discard while a change of sender waits on the composer's queue, before
// or after the new draft is made: whichever drafts the change leaves are
// deleted for good, and the composer saves nothing after the Discard.
TEST_F(ComposerSessionTest, ADiscardDuringAChangeOfSenderLeavesNoDraftBehind) {
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "the new draft is being made" : "the change's save is queued");
        TearDown();
        SetUp();
        type("<p>moving, then gone</p>");
        auto gate = std::make_shared<queue_gate>();
        auto second_gate = std::make_shared<queue_gate>();
        // Queued ahead of the change, so nothing of the change can run before the test opens it.
        session_->keeper().queue.add_operation(gate);
        session_->change_sender(on_main(b_));
        if (moving) {
            // Queued behind the first step of the change. Opening the first gate lets that step
            // run, and whatever the change queues next stops at this one.
            session_->keeper().queue.add_operation(second_gate);
            gate->open.set_value();
            // The session has no draft between letting go of the old one and taking up the new
            // one, and this row wants the Discard to arrive just then.
            ASSERT_TRUE(run_until([&] { return !session_->draft(); }));
            // From here the name means the gate that is still closed. The first has been opened,
            // and setting the same promise twice would throw.
            gate = second_gate;
        }
        window_->answers = {2};
        session_->close_composer();
        // The window closes although the change is still held in the queue; only after that is the
        // gate opened.
        ASSERT_TRUE(run_until([&] { return window_->closed; }));
        gate->open.set_value();
        settle();

        // Only membership counts here, not how often or in which order the deletes were asked for.
        std::set<std::string> deleted;
        for (const auto& a : actions_)
            if (a.type == vko_action_type::delete_draft && a.info.delete_local == 1)
                deleted.insert(a.info.draft_guid);
        // The recorder deletes nothing, so the old draft and any new one still have rows, and each
        // of them needs a delete for good among the actions.
        const auto drafts = read<std::vector<std::string>>([&](transaction& tx) {
            std::vector<std::string> guids;
            for (auto& row : tx.fetch<VKOLocalMessage>())
                if (!row->is_deleted()) guids.push_back(row->zguid().value_or(""));
            return guids;
        });
        for (const auto& guid : drafts) EXPECT_TRUE(deleted.count(guid)) << guid << " is left";
        EXPECT_TRUE(window_->errors.empty());
        // With no timer left, no later tick can write to a discarded draft.
        EXPECT_FALSE(session_->has_auto_save_timer());
    }
}

TEST_F(ComposerSessionTest, AChangeOfSenderMovesTheDraftAndDeletesTheOldOneForGood) {
    type("<p>moving</p>");
    auto b = on_main(b_);
    // The message names the new sender first, and change_sender then moves the draft to match. If
    // the move fails this is put back, as the next test checks.
    session_->composer_message->sender =
        VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(b));
    session_->change_sender(b);
    settle();
    auto now = session_->draft();
    ASSERT_TRUE(now);
    // The old row still exists, since the recorder does not carry out its delete, so the session
    // really has to hold another object.
    EXPECT_NE(now, on_main(draft_));
    EXPECT_EQ(now->sender()->mail(), "b@kova.test");
    EXPECT_NE(now->html().value_or("").find("<p>moving</p>"), std::string::npos);
    // The delete of the old draft, told by its guid below, is the only action: at this point the
    // new draft is stored locally and no upload has been asked for.
    ASSERT_EQ(types(), std::vector{vko_action_type::delete_draft});
    EXPECT_EQ(actions_[0].info.draft_guid, "DRAFT-1");
    EXPECT_EQ(actions_[0].info.delete_local, 1);
    EXPECT_TRUE(session_->has_auto_save_timer());
    EXPECT_FALSE(session_->auto_saving);
}

TEST_F(ComposerSessionTest, AFailedChangeOfSenderKeepsTheOldDraftSenderAndAutoSave) {
    type("<p>staying</p>");
    // An account without a Drafts folder: its draft cannot be made.
    std::shared_ptr<VKOAccount> bare;
    // The account has a mail, a type and the enabled state, so the missing Drafts folder is what
    // makes the change fail.
    write([&](transaction& tx) {
        bare = tx.insert<VKOAccount>();
        bare->set_mail("bare@kova.test");
        bare->set_accountType(raw_value(account_type::gmail));
        bare->set_accountState(raw_value(account_state::enabled));
    });
    auto gone = on_main(bare);
    session_->composer_message->sender =
        VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(gone));
    session_->change_sender(gone);
    settle();
    EXPECT_EQ(session_->draft(), on_main(draft_)) << "the old draft is watched again";
    // The message's sender was replaced above, before the change was tried, so the failure has to
    // undo that as well.
    EXPECT_EQ(session_->composer_message->sender.account_shadow->mail, "a@kova.test");
    // The window is told once, with the old sender, so that what it shows agrees with the message
    // again.
    EXPECT_EQ(window_->senders_shown, std::vector<std::string>{"a@kova.test"});
    ASSERT_EQ(window_->errors.size(), 1u);
    EXPECT_TRUE(window_->errors[0].is(draft_error::missing_draft_folder));
    EXPECT_TRUE(session_->has_auto_save_timer());
    EXPECT_FALSE(session_->auto_saving);
    EXPECT_TRUE(actions_.empty());
    // Proves the return in use: the timer still ticks, no flag makes it skip, and the text goes
    // into the old draft.
    type("<p>still saved</p>");
    tick();
    EXPECT_EQ(stored_body(), "<p>still saved</p>");
}

}  // namespace
}  // namespace kova_test
