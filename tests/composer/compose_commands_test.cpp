/*
 * Runs the compose commands of the main window against a real draft store and checks which draft
 * each one opens, for which message and what the caller's block hears. The fixture replaces the
 * environment of the commands with lambdas that write to a journal, while drafts are still created
 * on a queue and end on the main thread. A test therefore checks the journal right after the
 * command for what happens at once, then runs the main loop until the draft arrives in launched_.
 * Time is a manual clock, and a download ends only when the test calls the kept completion.
 */
#include "composer/commands/compose_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "actions/run_action_info.h"
#include "composer/drafts/draft_operations.h"
#include "draft_world.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/dispatch/clock.h"
#include "store/in_transaction.h"
#include "tests/support/shared_log.h"

namespace kova_test {
namespace {

// The download window as the commands see it.
struct progress_view final : VKOPresentable {
    // This text is what the journal shows after "present" and "dismiss".
    std::string description() const override { return "progress"; }
};

class ComposeCommandsTest : public DraftWorld {
  protected:
    void SetUp() override {
        DraftWorld::SetUp();
        setup_shared_log();
        // The composer waits a second after a download. With this clock that second passes only
        // when a test advances it, so the tests can look at the state before and after.
        platform::set_clock(clock_);
        // The hours are chosen for the selection tests: thread t1 has messages at 1 and 5, and t2
        // has one at 9. The newest message of t1 is thus not the newest of all.
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            first_old_ = mail(tx, a, "t1", 1);
            first_new_ = mail(tx, a, "t1", 5);
            second_ = mail(tx, a, "t2", 9);
            // One file on disk, one not yet downloaded.
            with_files_ = mail(tx, a, "t3", 2);
            add_file(tx, with_files_, "report.pdf", "", true, "PDF");
            add_file(tx, with_files_, "late.pdf", "", true, "", false);
            // Unlike the message before it, this one has all its files, so it must not lead to a
            // download.
            on_disk_ = mail(tx, a, "t4", 3);
            add_file(tx, on_disk_, "one.pdf", "", true, "1");
            add_file(tx, on_disk_, "two.pdf", "", true, "2");
        });
        inbox_ = folder(on_main(a_), folder_type::inbox);

        VKOComposeEnvironment env;
        env.composer_queue = [this]() -> platform::operation_queue& { return queue_; };
        // The journal entry is written before the draft is stored, and only an operation with a
        // result adds a draft. Once launched() holds, the matching "launch" entry is therefore
        // already there.
        env.launch_composer = [this](const std::shared_ptr<VKODraftCreateDataOperation>& op) {
            journal_.push_back("launch");
            if (auto draft = op->typed_result()) launched_.push_back(*draft);
        };
        env.selected_folder = [this] { return inbox_; };
        // An unknown key gives an empty value, which the commands have to tell apart from a stored
        // 0.
        env.preference = [this](const std::string& key) {
            auto it = preferences_.find(key);
            return it == preferences_.end() ? std::any() : it->second;
        };
        // Nothing is downloaded: the completion is only kept, so that a test decides when the
        // download ends, how, and on which thread.
        env.fetch_attachments = [this](const std::shared_ptr<VKOMessage>& message,
                                       VKOAttachmentManager::completion done) {
            journal_.push_back("fetch " + *message->zguid());
            fetch_done_ = std::move(done);
        };
        env.make_progress_view = []() -> std::shared_ptr<VKOPresentable> {
            return std::make_shared<progress_view>();
        };
        env.present = [this](const std::shared_ptr<VKOPresentable>& v) {
            journal_.push_back("present " + v->description());
        };
        env.dismiss = [this](const std::shared_ptr<VKOPresentable>& v) {
            journal_.push_back("dismiss " + v->description());
        };
        commands_ = std::make_unique<VKOComposeCommands>(std::move(env));
    }
    void TearDown() override {
        // A draft creation ends on the main thread: let it.
        EXPECT_TRUE(run_until([&] { return queue_.operation_count() == 0; }));
        // Comes after the queue has run empty, so that no draft operation is still at work when
        // the clock is taken away.
        platform::set_clock(nullptr);
        DraftWorld::TearDown();
    }

    // A received message of the thread in the inbox, `hours` into the day.
    std::shared_ptr<VKOMessage> mail(transaction& tx, const std::shared_ptr<VKOAccount>& account,
                                     const std::string& thread, int hours) {
        auto m = add_message(tx, account, thread, at(hours), {folder_type::inbox});
        m->set_from(address(tx, "x@out.test", "Sender"));
        m->add_to(address(tx, "a@kova.test"));
        m->set_subject("Lunch");
        return m;
    }

    // A request in the inbox whose block records its outcome.
    std::shared_ptr<VKORunActionInfo> request(vko_action_type type) {
        // The request starts out with the inbox as its folder and with neither a message nor
        // threads; each test adds the selection it needs.
        auto r = std::make_shared<VKORunActionInfo>(inbox_);
        r->action_type = type;
        // Gives "block ok" without an error, or else "block", the domain and the code, so one
        // string comparison covers the whole outcome.
        r->block = [this](const std::optional<VKOError>& error) {
            journal_.push_back(error ? "block " + error->domain() + " " +
                                           std::to_string(error->code())
                                     : "block ok");
        };
        return r;
    }

    std::shared_ptr<VKOThread> thread_of(const std::shared_ptr<VKOMessage>& m) {
        return on_main(m)->thread();
    }

    // Runs the main loop until at least n drafts have arrived, and gives false if they do not come
    // in time. Tests assert on it, because they index launched_ next.
    bool launched(std::size_t n) {
        return run_until([&] { return launched_.size() >= n; });
    }

    // The composer type and replied (or edited) message's zguid of a draft.
    std::pair<composer_type, std::string> shape(const std::shared_ptr<VKOLocalMessage>& draft) {
        // Reads inside a transaction and hands back plain values, so the comparison needs no store
        // object. A draft that answers nothing gives an empty zguid.
        return read<std::pair<composer_type, std::string>>([&](transaction& tx) {
            auto d = in_transaction(tx, draft);
            auto replied = d->replyMessage();
            return std::pair{*composer_type_from_raw(d->composerType()),
                             replied ? replied->zguid().value_or("") : std::string()};
        });
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    platform::operation_queue queue_{"composer_queue", 1};
    std::map<std::string, std::any> preferences_;
    std::vector<std::string> journal_;
    std::vector<std::shared_ptr<VKOLocalMessage>> launched_;
    // Moved out by the test that calls it and filled again by the next fetch.
    VKOAttachmentManager::completion fetch_done_;
    std::unique_ptr<VKOComposeCommands> commands_;
    std::shared_ptr<VKOFolder> inbox_;
    std::shared_ptr<VKOMessage> first_old_, first_new_, second_, with_files_, on_disk_;
};

TEST_F(ComposeCommandsTest, EachCommandOpensItsComposerTypeAndTheBlockHearsNoErrorFirst) {
    const auto replied = *first_new_->zguid();
    struct row {
        vko_action_type command;
        // The outer optional says whether the key exists at all, and the inner value may be of any
        // type, which lets a row store the text "1" instead of the integer.
        std::optional<std::any> always_reply_all;  // none: no such preference
        composer_type type;
        std::string replied;
    };
    const row rows[] = {
        {vko_action_type::reply, std::any(std::int64_t{1}), composer_type::reply_all, replied},
        {vko_action_type::reply, std::any(std::int64_t{0}), composer_type::reply, replied},
        {vko_action_type::reply, std::nullopt, composer_type::reply, replied},
        // Only the integer 1 asks for everyone.
        {vko_action_type::reply, std::any(std::string("1")), composer_type::reply, replied},
        {vko_action_type::reply_all, std::any(std::int64_t{0}), composer_type::reply_all, replied},
        // The preference is about replies only.
        {vko_action_type::forward, std::any(std::int64_t{1}), composer_type::forward, replied},
        {vko_action_type::compose, std::any(std::int64_t{1}), composer_type::new_, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(action_type_raw_value(r.command));
        preferences_.clear();
        if (r.always_reply_all) preferences_["pref_always_reply_all"] = *r.always_reply_all;
        journal_.clear();
        launched_.clear();
        auto req = request(r.command);
        // Set for the compose row as well, which still expects an empty zguid: a new message
        // ignores the message at hand.
        req->compose_message = on_main(first_new_);
        commands_->run_compose_action(req);
        // The window comes later, from the queue.
        EXPECT_EQ(journal_, std::vector<std::string>{"block ok"});
        ASSERT_TRUE(launched(1));
        EXPECT_EQ(shape(launched_[0]), std::pair(r.type, r.replied));
    }
}

TEST_F(ComposeCommandsTest, CustomContentAndComposeNeedNoSelection) {
    VKOComposerInfoBag bag;
    bag.ci_to.push_back(make_composer_address("bob@out.test", "Bob"));
    bag.custom_subject = "Logs";
    auto custom = request(vko_action_type::compose_custom);
    custom->composer_bag = bag;
    // Both requests are made before the main loop runs again, so the journal holds two "block ok"
    // entries and no "launch" yet.
    commands_->run_compose_action(custom);
    commands_->run_compose_action(request(vko_action_type::compose));
    EXPECT_EQ(journal_, (std::vector<std::string>{"block ok", "block ok"}));
    ASSERT_TRUE(launched(2));
    auto seen = read<std::vector<std::string>>([&](transaction& tx) {
        std::vector<std::string> out;
        for (auto& draft : launched_) {
            auto d = in_transaction(tx, draft);
            std::string to;
            for (auto& a : d->to()) to += a->mail().value_or("");
            // Joins type, subject and recipients with single spaces. The plain draft has neither
            // subject nor recipient, so only its type and the two spaces are left.
            out.push_back(std::to_string(d->composerType()) + " " + d->subject().value_or("") +
                          " " + to);
        }
        return out;
    });
    // Drafts are created one after another, in the order asked.
    EXPECT_EQ(seen, (std::vector<std::string>{"8 Logs bob@out.test", "1  "}));
}

TEST_F(ComposeCommandsTest, TheMessageComesFromTheComposeMessageTheFirstThreadOrTheFirstMessage) {
    const auto newest_of_first = *first_new_->zguid();
    struct row {
        const char* name;
        bool compose_message;
        bool threads;
        bool messages;
        std::string expected;
    };
    const row rows[] = {
        {"compose message wins", true, true, true, *on_disk_->zguid()},
        // The first thread stands for its newest message in the folder, even
        // when the second thread is newer still.
        {"two threads", false, true, true, newest_of_first},
        {"messages only", false, false, true, *second_->zguid()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Needs no block, because message_for_compose is called directly and opens nothing.
        VKORunActionInfo req(inbox_);
        req.action_type = vko_action_type::reply;
        if (r.compose_message) req.compose_message = on_main(on_disk_);
        // The first thread is reached through its older message, from hour 1. The expected answer
        // is the one from hour 5, so the choice is made from the thread and not from the message
        // it was found by.
        if (r.threads) req.threads.emplace({thread_of(first_old_), thread_of(second_)});
        if (r.messages) req.messages.emplace({on_main(second_), on_main(first_old_)});
        auto message = VKOComposeCommands::message_for_compose(req);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->zguid(), r.expected);
    }

    // And the reply answers it.
    auto req = request(vko_action_type::reply);
    // The same two threads go through the whole command this time, to show that the draft answers
    // the message chosen above.
    req->threads.emplace({thread_of(first_old_), thread_of(second_)});
    commands_->run_compose_action(req);
    ASSERT_TRUE(launched(1));
    EXPECT_EQ(shape(launched_[0]), std::pair(composer_type::reply, newest_of_first));
}

// A search lists a thread by its All Mail row even when the selected folder
// (here the inbox) does not hold it: every command answers that message.
TEST_F(ComposeCommandsTest, AThreadASearchFoundOutsideTheFolderIsAnsweredByItsShownMessage) {
    const std::pair<vko_action_type, composer_type> cases[] = {
        {vko_action_type::reply, composer_type::reply},
        {vko_action_type::reply_all, composer_type::reply_all},
        {vko_action_type::forward, composer_type::forward}};
    for (const auto& [command, type] : cases) {
        SCOPED_TRACE(action_type_raw_value(command));
        // Only a label and All Mail hold it, as a receipt filed away.
        std::shared_ptr<VKOMessage> found;
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            // The command's own name serves as the thread name, so each case gets a separate
            // thread with one message, and none of them is in the inbox.
            found = add_message(tx, a, std::string(action_type_raw_value(command)), at(4),
                                {folder_type::generic, folder_type::all_mail});
            found->set_from(address(tx, "x@out.test", "Sender"));
            found->add_to(address(tx, "a@kova.test"));
            found->set_subject("Your receipt");
        });
        journal_.clear();
        launched_.clear();
        auto req = request(command);
        req->threads.emplace({thread_of(found)});
        commands_->run_compose_action(req);
        EXPECT_EQ(journal_, std::vector<std::string>{"block ok"});
        ASSERT_TRUE(launched(1));
        EXPECT_EQ(shape(launched_[0]), std::pair(type, *on_main(found)->zguid()));
    }
}

TEST_F(ComposeCommandsTest, AReplyWithoutAMessageLogsAndTellsTheBlockAndOpensNothing) {
    // A thread listed in no folder at all, not even All Mail.
    std::shared_ptr<VKOThread> unlisted;
    // The thread has an account but no messages, so neither the folder nor All Mail can offer a
    // row for it.
    write([&](transaction& tx) {
        unlisted = tx.insert<VKOThread>();
        unlisted->set_account(in_transaction(tx, a_));
    });
    for (auto type : {vko_action_type::reply, vko_action_type::reply_all, vko_action_type::forward,
                      vko_action_type::editor}) {
        SCOPED_TRACE(action_type_raw_value(type));
        journal_.clear();
        auto req = request(type);
        // A thread with no row in the folder nor in All Mail gives no
        // message either.
        req->threads.emplace({on_main(unlisted)});
        // Replaces the inbox the request was made with, so the lookup happens in a folder other
        // than the selected one and still finds nothing.
        req->current_folder = folder(on_main(a_), folder_type::spam);
        commands_->run_compose_action(req);
        const VKOError expected(draft_error::missing_composer_message);
        EXPECT_EQ(journal_, std::vector<std::string>{"block " + expected.domain() + " " +
                                                     std::to_string(expected.code())});
    }
    auto lines = shared_log_lines();
    // One line for each of the four commands in the loop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "no message for run_compose_action"), 4);
    journal_.clear();
    // The journal is emptied first, so any late entry would end the wait early. The main loop has
    // to run for the full 50 milliseconds without a launch or another call of the block.
    EXPECT_FALSE(run_until([&] { return !journal_.empty(); }, std::chrono::milliseconds(50)));
    EXPECT_TRUE(launched_.empty());
}

TEST_F(ComposeCommandsTest, MissingFilesAreFetchedBehindTheWindowWhateverTheOutcome) {
    struct row {
        const char* name;
        std::optional<VKOError> outcome;
    };
    const row rows[] = {
        {"downloaded", std::nullopt},
        {"failed", VKOError(data_error::missing_operation)},
    };
    const auto zguid = *with_files_->zguid();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        journal_.clear();
        launched_.clear();
        auto req = request(vko_action_type::forward);
        req->compose_message = on_main(with_files_);
        commands_->run_compose_action(req);
        // The order is part of the check: the window is up before the fetch begins, and the block
        // is told at once, while the download is still open.
        EXPECT_EQ(journal_,
                  (std::vector<std::string>{"present progress", "fetch " + zguid, "block ok"}));
        ASSERT_TRUE(fetch_done_);
        // The download ends on the attachment queue's thread.
        std::thread([done = std::move(fetch_done_), outcome = r.outcome] {
            // A success passes an empty list and no error, and a failure passes no list and the
            // error. The thread is joined, so the completion has returned before the test goes on.
            done(outcome ? std::nullopt : std::optional(VKOAttachmentShadowList{}), outcome);
        }).join();
        // Three entries were there before the download ended, so the fourth is the dismissal. It
        // is awaited on the main loop because the completion was called on another thread.
        ASSERT_TRUE(run_until([&] { return journal_.size() == 4; }));
        EXPECT_EQ(journal_.back(), "dismiss progress");
        // The draft waits for the window to go, a second later.
        EXPECT_FALSE(run_until([&] { return !launched_.empty(); }, std::chrono::milliseconds(50)));
        // The 50 milliseconds of real waiting above do not move this clock, so only this step lets
        // the draft be created.
        clock_->advance(std::chrono::seconds(1));
        ASSERT_TRUE(launched(1));
        // Holds for the failed download too: the composer still opens as a forward of the same
        // message.
        EXPECT_EQ(shape(launched_[0]), std::pair(composer_type::forward, zguid));
    }
}

TEST_F(ComposeCommandsTest, AllFilesOnDiskOpenTheComposerWithoutTheWindow) {
    auto req = request(vko_action_type::forward);
    req->compose_message = on_main(on_disk_);
    commands_->run_compose_action(req);
    ASSERT_TRUE(launched(1));
    // The journal is compared as a whole, so a "present" or "fetch" entry would fail the test.
    EXPECT_EQ(journal_, (std::vector<std::string>{"block ok", "launch"}));
    EXPECT_EQ(shape(launched_[0]), std::pair(composer_type::forward, *on_disk_->zguid()));
}

// A composer matches by its draft's own zguid or by that of the message the draft answers. Here
// reply answers first_new_, while other answers nothing.
TEST_F(ComposeCommandsTest, TheComposerOfADraftOrOfAReplyToTheMessageIsFound) {
    std::shared_ptr<VKOLocalMessage> reply, other;
    write([&](transaction& tx) {
        auto a = in_transaction(tx, a_);
        reply = add_message<VKOLocalMessage>(tx, a, "t1", at(6), {folder_type::draft});
        reply->set_replyMessage(in_transaction(tx, first_new_));
        other = add_message<VKOLocalMessage>(tx, a, "t5", at(7), {folder_type::draft});
    });
    // A plain local type is enough, since composer_for_message takes the function that gets the
    // draft from a composer.
    struct composer {
        std::string name;
        std::shared_ptr<VKOLocalMessage> draft;
    };
    auto none = std::make_shared<composer>(composer{"none", nullptr});
    auto of_other = std::make_shared<composer>(composer{"other", on_main(other)});
    auto of_reply = std::make_shared<composer>(composer{"reply", on_main(reply)});
    auto of_reply_again = std::make_shared<composer>(composer{"again", on_main(reply)});
    // The order carries two checks: a composer without a draft comes first and must be passed
    // over, and two composers share the reply draft, of which the first in the list wins.
    const std::vector<std::shared_ptr<composer>> open{none, of_other, of_reply, of_reply_again};
    auto draft_of = [](const composer& c) { return c.draft; };

    // An empty expected name means that no composer is found. The empty zguid must not match the
    // composer without a draft, nor the draft that answers no message.
    const std::pair<std::string, std::string> rows[] = {
        {*reply->zguid(), "reply"},
        {*first_new_->zguid(), "reply"},  // the message the draft
                                          // answers
        {*other->zguid(), "other"},
        {*second_->zguid(), ""},
        {"", ""},
    };
    for (const auto& [zguid, expected] : rows) {
        auto found = composer_for_message(open, zguid, draft_of);
        EXPECT_EQ(found ? found->name : "", expected) << zguid;
    }
    EXPECT_FALSE(
        composer_for_message(std::vector<std::shared_ptr<composer>>{}, *reply->zguid(), draft_of));
}

}  // namespace
}  // namespace kova_test
