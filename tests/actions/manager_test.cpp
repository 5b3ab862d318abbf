#include <atomic>
#include <thread>

#include "actions/action_engine.h"
#include "actions/action_manager.h"
#include "platform/entity/main_context.h"
#include "platform/entity/predicate.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/message_shadow.h"
#include "tests/actions/action_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using platform::entity::key;

// Gives each test a fresh manager over one account with two inbox threads, one read and one
// unread, and lets it run a command as if it were a plain function call.
class ActionManagerTest : public ActionStoreTest {
  protected:
    // The base set-up comes first because write needs its store. The folder and threads are kept
    // after the transaction ends, so later transactions look them up again through in_transaction
    // before using their relations.
    void SetUp() override {
        ActionStoreTest::SetUp();
        write([&](transaction& tx) {
            auto account = make_account(tx, "a@example.com");
            inbox_ = folder(account, folder_type::inbox);
            read_ = add_message(tx, account, "r", at(0), {folder_type::inbox})->thread();
            unread_ =
                add_message(tx, account, "u", at(1), {folder_type::inbox, folder_type::unread})
                    ->thread();
        });
        manager_ = VKOActionManager::make();
        // The program's one manager: none left by an earlier test answers
        // this test's sign-ins or runs its commands.
        VKOActionManager::set_shared(manager_);
        // Reads inbox_ at the time of the call, so the folder is whatever the member holds then. A
        // test that wants another answer replaces the whole function, as the one for a missing
        // folder does.
        manager_->selected_folder = [this] { return inbox_; };
    }
    // Both queues are drained while the manager is still shared and the store still open; an
    // operation left running would otherwise reach into a fixture being taken apart. The local
    // queue is waited for first, as the commands pass from it to the remote one.
    void TearDown() override {
        manager_->action_local_queue.wait_until_all_operations_finished();
        manager_->action_remote_queue.wait_until_all_operations_finished();
        VKOActionManager::set_shared(nullptr);
        ActionStoreTest::TearDown();
    }

    // Runs the command and waits for its completion; returns its error.
    std::optional<VKOError> perform(vko_action_type type,
                                    std::vector<std::shared_ptr<VKOThread>> threads) {
        // The block fills outcome before it sets finished, so the wait cannot end on a
        // half-written result. An empty outcome means the command completed without an error.
        bool finished = false;
        std::optional<VKOError> outcome;
        VKOActionManager::arguments args;
        args.threads = std::move(threads);
        args.block = [&](const std::optional<VKOError>& e) {
            outcome = e;
            finished = true;
        };
        manager_->perform_action(type, std::move(args));
        // EXPECT is used because ASSERT needs a function returning void. A command that never
        // completes is therefore recorded as a failure under its type name, and the empty outcome
        // returned afterwards must not be read as success.
        EXPECT_TRUE(run_until([&] { return finished; })) << action_type_raw_value(type);
        return outcome;
    }

    // Waits until the journal holds `n` lines.
    bool journal_reaches(std::size_t n) {
        // Accepts more lines than asked for, so it only tells that enough commands have run. Tests
        // that care about the exact lines compare them afterwards.
        return run_until([&] { return journal_.lines().size() >= n; });
    }

    // The manager is shared because VKOActionManager::set_shared is given it too; the reset in
    // TearDown undoes that. read_ and unread_ differ only in the unread label and their date,
    // which decides whether archiving has to mark the thread read first.
    std::shared_ptr<VKOActionManager> manager_;
    std::shared_ptr<VKOFolder> inbox_;
    std::shared_ptr<VKOThread> read_, unread_;
};

// Follows a command to each of its three destinations: the interface dispatcher, the compose
// dispatcher and the creation of a stored row.
TEST_F(ActionManagerTest, CommandsAreRoutedByTypeAfterTheCallReturns) {
    std::vector<std::string> routed;
    manager_->interface_dispatcher = [&](const std::shared_ptr<VKORunActionInfo>& info) {
        EXPECT_EQ(info->current_folder, inbox_);
        routed.push_back("interface " + std::string(action_type_raw_value(info->action_type)));
    };
    manager_->compose_dispatcher = [&](const std::shared_ptr<VKORunActionInfo>& info) {
        routed.push_back("compose " + std::string(action_type_raw_value(info->action_type)));
    };
    // Print belongs to the interface and reply_all to the composer. The list is checked before the
    // loop turns, so a dispatcher called from within perform_action would show up here.
    manager_->perform_action(vko_action_type::print);
    manager_->perform_action(vko_action_type::reply_all);
    EXPECT_TRUE(routed.empty()) << "routing waits for the main loop";
    ASSERT_TRUE(run_until([&] { return routed.size() == 2; }));
    EXPECT_EQ(routed,
              (std::vector<std::string>{"interface action_print", "compose action_replyall"}));

    // A stored type goes to row creation; when creation fails the caller
    // hears of it.
    auto error = perform(vko_action_type::show_message_eml, {});
    // An empty thread list gives the command nothing to act on, and the refusal arrives through
    // the completion block like any other error.
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, action_error::missing_threads_messages);

    // With no selected folder even a command with a valid thread is refused. The count of 0 shows
    // that neither this nor the refused command before it left a row behind.
    manager_->selected_folder = [] { return nullptr; };
    error = perform(vko_action_type::archive, {read_});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, action_error::missing_selected_folder);
    EXPECT_EQ(action_count(), 0);
}

// Walks one archive through undo, redo and undo again, then checks from the stored rows that each
// step was built from the first row and not from the step before it.
TEST_F(ActionManagerTest, UndoAndRedoAlternateFromTheSourceRow) {
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);

    EXPECT_FALSE(perform(vko_action_type::archive, {read_}));
    // A line holds the raw name of the type and the number of threads it ran on, here one.
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{"action_archive 1"});
    EXPECT_EQ(manager_->actingx, 0);
    // The undo step is waited for, as the completion of the command does not promise that it has
    // been registered yet.
    ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));
    EXPECT_EQ(undo->undo_action_name(), "Archive");
    EXPECT_EQ(undo->undo_selectors(), std::vector<std::string>{"undo_actionWithAction_shadow:"});

    // Each step adds one line to the journal: the archive made the first, so undo, redo and undo
    // bring it to 2, 3 and 4. Waiting for each line keeps the steps from overtaking one another,
    // which would upset the order of creation dates checked below.
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(undo->redo_selectors(), std::vector<std::string>{"redo_actionWithAction_shadow:"});
    ASSERT_TRUE(journal_reaches(2));
    ASSERT_TRUE(undo->redo());
    ASSERT_TRUE(journal_reaches(3));
    ASSERT_TRUE(undo->undo());
    ASSERT_TRUE(journal_reaches(4));
    // The fourth line is written while its operation is still running, so the queue is drained
    // before the run states of the rows are read.
    manager_->action_remote_queue.wait_until_all_operations_finished();

    write([&](transaction& tx) {
        // Rows with a parent are left out, which leaves one for each command given: the archive
        // and its three steps. Sorting by creation date makes tops[0] the archive and tops[1] to
        // tops[3] the steps in order.
        auto tops = tx.fetch<VKOAction>(key("action_has_parent") == 0, {{"createDate", true}});
        ASSERT_EQ(tops.size(), 4u);
        auto source = tops[0];
        EXPECT_EQ(source->action_is_undo() + source->action_is_redo(), 0);
        // Undo, redo, undo: each derived from the row first created, which
        // links to its latest undo and redo (the links are one-to-one).
        const std::pair<int, int> flags[] = {{1, 0}, {0, 1}, {1, 0}};
        for (int i = 1; i <= 3; ++i) {
            auto& row = tops[static_cast<std::size_t>(i)];
            // Undoing the archive puts INBOX back and removes nothing; redoing it removes INBOX
            // and adds nothing. For i = 2 the flags are {0, 1}, so the add list must be empty and
            // the remove list must be INBOX.
            bool is_undo = flags[i - 1].first == 1;
            EXPECT_EQ(row->action_is_undo(), flags[i - 1].first);
            EXPECT_EQ(row->action_is_redo(), flags[i - 1].second);
            EXPECT_EQ(labels_of(row->action_folders_add()), is_undo ? "INBOX" : "");
            EXPECT_EQ(labels_of(row->action_folders_remove()), is_undo ? "" : "INBOX");
        }
        // The second undo has taken over the link that tops[1] held, so only the last undo is
        // asked for its source. There was one redo, so tops[2] still holds that link.
        EXPECT_EQ(tops[3]->original_undo_action(), source);
        EXPECT_EQ(tops[2]->original_redo_action(), source);
        for (auto& row : tops) EXPECT_EQ(row->action_run_state(), 3);
    });
}

// The delete runs first on purpose: had it left a step, that step would lie under the archive's
// and the count would be 2.
TEST_F(ActionManagerTest, NoUndoStepForACommandUndoCannotReverse) {
    fake_operation(vko_action_type::delete_, fake_outcome::succeed);
    fake_operation(vko_action_type::archive, fake_outcome::succeed);
    // Archiving the unread thread marks it read first.
    fake_operation(vko_action_type::mark_as_read, fake_outcome::succeed);
    auto undo = std::make_shared<platform::undo_manager>();
    manager_->set_undo_manager(undo);
    EXPECT_FALSE(perform(vko_action_type::delete_, {read_}));
    EXPECT_FALSE(perform(vko_action_type::archive, {unread_}));
    ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));
    EXPECT_EQ(undo->undo_count(), 1u);
    EXPECT_EQ(undo->undo_action_name(), "Archive");
}

TEST_F(ActionManagerTest, AfterACommandUndoCannotReverseUndoHasNothingUntilTheNextCommand) {
    // Each round repeats the whole sequence for one command without an undo. The two star commands
    // are registered again each time because the round ends by removing them.
    for (auto type : {vko_action_type::move_to, vko_action_type::delete_}) {
        SCOPED_TRACE(action_type_raw_value(type));
        for (auto t : {type, vko_action_type::mark_as_starred, vko_action_type::mark_as_unstarred})
            fake_operation(t, fake_outcome::succeed);
        // A new undo manager for each round starts the count from zero, so steps of the previous
        // round cannot satisfy the waits.
        auto undo = std::make_shared<platform::undo_manager>();
        manager_->set_undo_manager(undo);
        EXPECT_FALSE(perform(vko_action_type::mark_as_starred, {unread_}));
        EXPECT_FALSE(perform(vko_action_type::mark_as_unstarred, {unread_}));
        ASSERT_TRUE(run_until([&] { return undo->undo_count() == 2; }));
        // One step to undo and one to redo.
        ASSERT_TRUE(undo->undo());
        ASSERT_TRUE(run_until([&] { return undo->can_redo(); }));
        ASSERT_TRUE(undo->can_undo());

        // The command acts on read_, while the steps on offer belong to unread_. Both lists must
        // empty all the same, so the clearing does not depend on the threads being related.
        EXPECT_FALSE(perform(type, {read_}));
        EXPECT_TRUE(run_until([&] { return !undo->can_undo() && !undo->can_redo(); }))
            << "the star given before it is still offered";

        EXPECT_FALSE(perform(vko_action_type::mark_as_unstarred, {unread_}));
        ASSERT_TRUE(run_until([&] { return undo->can_undo(); }));
        // The new command's step stands alone: a count above 1 would mean that earlier steps had
        // come back with it.
        EXPECT_EQ(undo->undo_count(), 1u);
        EXPECT_EQ(undo->undo_action_name(), "Remove Star");
        // Drained before the operations are unregistered, since a command still waiting would find
        // no operation for its type. The list is then emptied so that the next round records only
        // its own registrations.
        manager_->action_local_queue.wait_until_all_operations_finished();
        manager_->action_remote_queue.wait_until_all_operations_finished();
        for (auto t : registered_) VKOActionOperationTable::unregister_operation(t);
        registered_.clear();
    }
}

// During termination a command is still written to the store, but its operation does not run and
// its completion block is not called.
TEST_F(ActionManagerTest, WhileTerminatingRowsAreStoredButNothingRuns) {
    fake_operation(vko_action_type::trash, fake_outcome::succeed);
    manager_->terminatingx = true;
    std::atomic<bool> stored = false, told = false;
    VKOActionManager::arguments args;
    args.threads = std::vector{read_};
    // local_block reports that the row is stored and block that the command has completed. The
    // helper perform waits for the second, which does not come here, so the arguments are built by
    // hand.
    args.local_block = [&] { stored = true; };
    args.block = [&](const std::optional<VKOError>&) { told = true; };
    manager_->perform_action(vko_action_type::trash, std::move(args));
    ASSERT_TRUE(run_until([&] { return stored.load(); }));
    manager_->action_remote_queue.wait_until_all_operations_finished();
    // A row together with an empty journal is the point of the test: the trash was recorded and
    // not carried out. The remote queue was drained first, so a late run would have been seen.
    EXPECT_GT(action_count(), 0);
    EXPECT_TRUE(journal_.lines().empty());
    EXPECT_EQ(manager_->actingx, 0);
    EXPECT_FALSE(told);
}

// The shortcut sends a command when at least one selected thread lacks the wanted state, and then
// for the whole selection; otherwise it does nothing and leaves its completion block uncalled.
TEST_F(ActionManagerTest, ThreadShortcutsMarkUnlessTheSelectionAlreadyIs) {
    fake_operation(vko_action_type::mark_as_unread, fake_outcome::succeed);
    fake_operation(vko_action_type::mark_as_read, fake_outcome::succeed);
    fake_operation(vko_action_type::mark_as_starred, fake_outcome::succeed);
    // A null expected stands for a selection that already has the wanted state, for which no
    // journal line may appear.
    struct shortcut_case {
        bool unread;
        std::vector<std::shared_ptr<VKOThread>> threads;
        const char* expected;
    };
    std::shared_ptr<VKOThread> plain;
    // A third thread, already read, serves both as the selection for the read shortcut and as the
    // target of the later star commands, so those do not touch read_ or unread_.
    write([&](transaction& tx) {
        auto account = VKOActionUtility::in_transaction(tx, inbox_)->account();
        plain = add_message(tx, account, "p", at(2), {folder_type::inbox})->thread();
    });
    // The window asks with the live objects of the main context.
    auto main = platform::entity::main_context::create(store_);
    // Finds the main context's own object for a thread by its entity and row id. The cast is
    // unchecked and holds because the entity comes from a thread.
    auto live = [&](const std::shared_ptr<VKOThread>& t) {
        return std::static_pointer_cast<VKOThread>(
            main->objects().object_with_id(t->entity(), t->row_id()));
    };
    // The first selection mixes read_ and unread_, so marking as unread goes ahead for both and
    // the journal shows 2. In the other two each thread is already as asked.
    const shortcut_case cases[] = {
        {true, {live(read_), live(unread_)}, "action_mark_as_unread 2"},
        {true, {live(unread_)}, nullptr},
        {false, {live(plain)}, nullptr},
    };
    for (auto& c : cases) {
        // The journal keeps growing across the cases, so lines are counted from this point instead
        // of from zero.
        auto before = journal_.lines().size();
        std::atomic<bool> done = false;
        manager_->perform_thread_action(c.unread, c.threads,
                                        [&](const std::optional<VKOError>&) { done = true; });
        // A later command passes the same queues, so once it has run the
        // shortcut's own command would have run too.
        EXPECT_FALSE(perform(vko_action_type::mark_as_starred, {plain}));
        auto lines = journal_.lines();
        // The star command adds one line and a shortcut that acts adds another before it: with 4
        // lines before, that makes 6 against 5. The assertion also guards the index into lines
        // below.
        ASSERT_TRUE(c.expected ? lines.size() == before + 2 : lines.size() == before + 1);
        if (c.expected) {
            EXPECT_EQ(lines[before], c.expected);
            EXPECT_TRUE(done);
        } else {
            EXPECT_FALSE(done);
        }
    }
}

TEST_F(ActionManagerTest, ASendRunsOnTheSenderQueueWhileItsDraftIsListedAsSending) {
    std::string zguid;
    write([&](transaction& tx) {
        auto account = VKOActionUtility::in_transaction(tx, inbox_)->account();
        auto draft = add_message<VKOLocalMessage>(tx, account, "d", at(3), {folder_type::draft});
        draft->set_sender(account);
        draft->set_gmailMessageId("local-d");
        // The identifier is copied out as a string, so the probe can look it up from another
        // thread without touching the stored object.
        zguid = *draft->zguid();
    });
    std::vector<std::string> seen;
    // The probe runs on a queue's thread, so the list it appends to is guarded.
    std::mutex seen_mutex;
    auto manager = manager_;
    // Looks at the manager from inside the running send, the one moment at which the queue counts
    // and the list of drafts being sent can be seen together. It must call finish, or the batch
    // would never complete.
    class ProbeAction : public VKOActionGenericOperation {
      public:
        explicit ProbeAction(std::function<void()> p) : probe(std::move(p)) {}
        void run_action_shadow(const std::shared_ptr<VKOActionShadow>&) override {
            probe();
            finish({}, nullptr);
        }
        std::function<void()> probe;
    };
    // Noted by hand because this operation is registered directly and not through fake_operation;
    // the list is what the clean-up of registrations goes by.
    registered_.push_back(vko_action_type::send_draft);
    VKOActionOperationTable::register_operation(vko_action_type::send_draft, [&, manager] {
        return std::make_shared<ProbeAction>([&, manager] {
            std::lock_guard lock(seen_mutex);
            // The three numbers are the operations on the sender queue, those on the remote queue
            // and whether this draft is listed as being sent. A send that went to the remote queue
            // would turn the expected "1 0 1" into "0 1 1".
            seen.push_back(std::to_string(manager->sender_queue.operation_count()) + " " +
                           std::to_string(manager->action_remote_queue.operation_count()) + " " +
                           std::to_string(manager->sending_guids().count(zguid)));
        });
    });

    VKOActionManager::arguments args;
    write([&](transaction& tx) {
        auto draft = tx.fetch_one<VKOLocalMessage>(platform::entity::key("zguid") == zguid);
        // The draft is fetched again by its identifier and draft_info is built while the
        // transaction is open, since it reads from a stored object.
        args.draft_info.emplace(draft);
    });
    std::atomic<bool> finished = false;
    args.block = [&](const std::optional<VKOError>&) { finished = true; };
    manager_->perform_action(vko_action_type::send_draft, std::move(args));
    ASSERT_TRUE(run_until([&] { return finished.load(); }));
    // The batch ran on the sender queue with the draft listed as sending,
    // and the list is empty again once it has finished.
    EXPECT_EQ(seen, std::vector<std::string>{"1 0 1"});
    EXPECT_TRUE(manager_->sending_guids().empty());
    EXPECT_EQ(manager_->actingx, 0);
}

// A stored draft opens in a composer unless its send is under way (the
// "Sending" warning) or a composer already editing it comes to the front.
TEST_F(ActionManagerTest, ADraftOpensUnlessItIsBeingSentOrAlreadyOpen) {
    std::shared_ptr<VKOMessage> draft;
    write([&](transaction& tx) {
        auto account = VKOActionUtility::in_transaction(tx, inbox_)->account();
        auto local = add_message<VKOLocalMessage>(tx, account, "d", at(3), {folder_type::draft});
        local->set_sender(account);
        local->set_gmailMessageId("local-d");
        local->set_local_draft(1);
        draft = local;
    });
    const std::string zguid = *draft->zguid();
    // The three lists record the three ways an attempt to open the draft can end: a warning, a
    // composer brought forward or a new editor.
    std::vector<std::string> alerts, brought;
    std::vector<std::shared_ptr<VKOMessage>> composed;
    manager_->warning_alert = [&](const std::string& title, const std::string& text) {
        alerts.push_back(title + " / " + text);
    };
    manager_->compose_dispatcher = [&](const std::shared_ptr<VKORunActionInfo>& info) {
        EXPECT_EQ(info->action_type, vko_action_type::editor);
        composed.push_back(info->compose_message);
    };
    // Stands for whether a composer is already editing the draft. The function below holds it by
    // reference, so changing it later changes the answer the manager gets.
    bool composer_open = true;
    manager_->bring_composer_forward = [&](const std::string& z) {
        brought.push_back(z);
        return composer_open;
    };

    // A send that holds on until the test lets it go.
    std::atomic<bool> release = false;
    // Keeps the send running for as long as the test needs the draft to count as being sent. The
    // short sleep spares the processor while it waits.
    class HeldSend : public VKOActionGenericOperation {
      public:
        explicit HeldSend(std::atomic<bool>& r) : release(r) {}
        void run_action_shadow(const std::shared_ptr<VKOActionShadow>&) override {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            finish({}, nullptr);
        }
        std::atomic<bool>& release;
    };
    registered_.push_back(vko_action_type::send_draft);
    VKOActionOperationTable::register_operation(
        vko_action_type::send_draft, [&] { return std::make_shared<HeldSend>(release); });
    VKOActionManager::arguments args;
    write([&](transaction& tx) {
        args.draft_info.emplace(tx.fetch_one<VKOLocalMessage>(key("zguid") == zguid));
    });
    std::atomic<bool> sent = false;
    args.block = [&](const std::optional<VKOError>&) { sent = true; };
    manager_->perform_action(vko_action_type::send_draft, std::move(args));
    // Opening the draft before it is listed as being sent would take another path, so the test
    // waits for the entry first.
    ASSERT_TRUE(run_until([&] { return manager_->sending_guids().count(zguid) == 1; }));

    manager_->open_draft(draft);
    ASSERT_TRUE(run_until([&] { return !alerts.empty(); }));
    EXPECT_EQ(alerts, std::vector<std::string>{"Sending / The message is being sent"});
    // composer_open is true at this point, yet no composer was asked to come forward, so the check
    // for a running send comes before the search for a composer.
    EXPECT_TRUE(brought.empty());
    // The held operation loops until this is set, so it has to come before the wait for the
    // completion block.
    release = true;
    ASSERT_TRUE(run_until([&] { return sent.load(); }));

    // Sent: an open composer of the draft comes forward instead.
    manager_->open_draft(draft);
    ASSERT_TRUE(run_until([&] { return !brought.empty(); }));
    EXPECT_EQ(brought, std::vector<std::string>{zguid});
    // Without one the editor opens the draft.
    composer_open = false;
    manager_->open_draft(draft);
    // The composer is asked first again and now answers false, which is what lets the call go on
    // to the editor. The dispatcher must receive the very draft that was passed in.
    ASSERT_TRUE(run_until([&] { return !composed.empty(); }));
    EXPECT_EQ(composed, std::vector<std::shared_ptr<VKOMessage>>{draft});
    EXPECT_EQ(alerts.size(), 1u);
    // A null draft is turned down instead of being opened as an empty one.
    EXPECT_FALSE(manager_->can_open_draft(nullptr));
}

// A send or a save at Gmail given up is told with the message's subject,
// why and where the message is kept: Gmail's refusal as a clause, any other
// failure (the keyring lost the sign-in) in its own sentences, never by its
// enumeration and code.
TEST_F(ActionManagerTest, ADraftGivenUpIsToldWhyInWords) {
    const struct {
        // name labels the case and also keeps its identifiers apart; told is the beginning the
        // alert must have, not its whole text.
        const char* name;
        vko_action_type type;
        VKOError failure;
        std::string told;
    } cases[] = {
        {"send refused", vko_action_type::send_draft, VKOError("http", 400, "(400) bad"),
         "Message Not Sent / Gmail did not send \u201cPlan\u201d: Gmail could not accept the "
         "message as it was written. It is kept in Drafts, where you can open it to send it "
         "again."},
        {"send without sign-in", vko_action_type::send_draft,
         VKOError(gmail_error::missing_service),
         "Message Not Sent / \u201cPlan\u201d was not sent. The desktop keyring no longer holds "
         "the sign-in of this account"},
        {"save without sign-in", vko_action_type::update_draft,
         VKOError(gmail_error::missing_service),
         "Draft Not Saved to Gmail / The draft \u201cPlan\u201d was not saved to Gmail. The "
         "desktop keyring no longer holds the sign-in of this account"},
    };
    std::vector<std::string> alerts;
    manager_->warning_alert = [&](const std::string& title, const std::string& text) {
        alerts.push_back(title + " / " + text);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        // The operation only carries the shadows to tell_drafts_given_up and is never put on a
        // queue, so no send or save takes place.
        auto run = std::make_shared<VKOActionMultipleRunOperation>();
        write([&](transaction& tx) {
            auto account = VKOActionUtility::in_transaction(tx, inbox_)->account();
            // The cases share one account and store, so both identifiers are built from the case
            // name to keep the drafts distinct.
            auto draft = add_message<VKOLocalMessage>(tx, account, std::string("d") + c.name,
                                                      at(3), {folder_type::draft});
            draft->set_subject("Plan");
            draft->set_sender(account);
            draft->set_gmailMessageId(std::string("local-") + c.name);
            auto action = tx.insert<VKOAction>();
            action->set_action_type(std::string(action_type_raw_value(c.type)));
            action->set_action_account(account);
            action->set_draft(draft);
            // The shadow is made from the row, then given the type, the draft's shadow and the
            // error that a failed run would have left on it.
            auto shadow = std::make_shared<VKOActionShadow>(action);
            shadow->act_type = c.type;
            shadow->draft_shadow = std::make_shared<VKOLocalMessageShadow>(draft);
            // A save the user asked for is told each time.
            shadow->draft_shadow->delete_local = 1;
            shadow->given_up_error = c.failure;
            run->action_multiple_shadow = VKOActionShadowList(1, shadow);
        });
        // The return value says that there was something to tell; the alert itself follows through
        // the main loop.
        ASSERT_TRUE(manager_->tell_drafts_given_up(*run));
        ASSERT_TRUE(run_until([&] { return !alerts.empty(); }));
        ASSERT_EQ(alerts.size(), 1u);
        // A result of 0 means that the alert starts with the expected words. For the two keyring
        // cases they stop before the closing sentence, which is checked separately below.
        EXPECT_EQ(alerts[0].find(c.told), 0u) << alerts[0];
        for (const char* raw : {"couldn\u2019t be completed", "gmail_error", "(400)"})
            EXPECT_EQ(alerts[0].find(raw), std::string::npos) << alerts[0];
        EXPECT_NE(alerts[0].find("It is kept in Drafts"), std::string::npos) << alerts[0];
    }
}

TEST_F(ActionManagerTest, ANewSearchCancelsTheSearchesStillWaiting) {
    // Holds the search queue until released, so the next searches wait. A
    // cancel ends it at once, so its body may outlive the test: it shares
    // the flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Does not look at its own cancellation, so only the flag ends its loop. That is why each
    // blocker shares ownership of the flag instead of referring to a local of the test.
    class Blocker : public VKOBaseOperation {
      public:
        explicit Blocker(std::shared_ptr<std::atomic<bool>> r) : release(std::move(r)) {}
        void execute() override {
            while (!*release) std::this_thread::yield();
            finish({}, nullptr);
        }
        std::shared_ptr<std::atomic<bool>> release;
    };
    class Search : public VKOBaseOperation {
      public:
        // With a number the search finishes with it as its result; without one it throws, which
        // shows how an error leaving execute reaches the completion.
        explicit Search(std::optional<std::int64_t> removed) : removed_(removed) {}
        void execute() override {
            if (!removed_) throw VKOError(gmail_error::no_query);
            finish(*removed_, nullptr);
        }
        std::optional<std::int64_t> removed_;
    };
    // Added straight to the queue, so no completion is recorded for it. Waiting until it executes
    // makes sure that the queue is occupied when the first search arrives.
    auto blocker = std::make_shared<Blocker>(release);
    manager_->search_queue.add_operation(blocker);
    ASSERT_TRUE(run_until([&] { return blocker->is_executing(); }));

    std::mutex m;
    std::vector<std::string> outcomes;
    // The first search waits at the gate too: once the blocker's cancel frees
    // the queue it may start before the second arrives, and it must still be
    // running then to be cancelled.
    auto first = std::make_shared<Blocker>(release);
    manager_->start_search(first, [&](const std::optional<VKOError>& e) {
        std::lock_guard lock(m);
        outcomes.push_back(e ? "first failed" : "first ended");
    });
    auto second = std::make_shared<Search>(std::nullopt);
    // Starting the second search cancels the first, as starting the first cancelled the blocker.
    // Nothing cancels the second, so its own error must reach its completion.
    manager_->start_search(second, [&](const std::optional<VKOError>& e) {
        std::lock_guard lock(m);
        outcomes.push_back(e && *e == gmail_error::no_query ? "second failed" : "second ?");
    });
    *release = true;
    manager_->search_queue.wait_until_all_operations_finished();
    // The first search was cancelled and yet reported no error, so a caller sees a superseded
    // search as ended and not as failed.
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_TRUE(blocker->is_cancelled());
    // The two completions may arrive in either order, so the outcomes are sorted before they are
    // compared.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"first ended", "second failed"}));

    // The clean-up has its own queue and a completion that takes a count beside the error. The 7
    // given to the search must come out unchanged.
    std::optional<std::int64_t> removed;
    manager_->start_search_clean(std::make_shared<Search>(7), [&](std::optional<std::int64_t> n,
                                                                  const std::optional<VKOError>&) {
        std::lock_guard lock(m);
        removed = n;
    });
    manager_->search_clean_queue.wait_until_all_operations_finished();
    // The completion writes removed under the same lock, so it is taken before the value is read
    // here.
    std::lock_guard lock(m);
    EXPECT_EQ(removed, 7);
}

}  // namespace
}  // namespace kova_test
