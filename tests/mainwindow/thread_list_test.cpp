// The thread list on a store of its own, with the dispatch clock in the
// test's hands: what a reload selects and tells, the mark-as-read delays,
// swipe outcomes, moving to the next thread, the strips and the
// "No Messages" state, and what a row shows.
#include <gtest/gtest.h>

#include <thread>

#include "Core/operations/base_operation.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/color_manager.h"
#include "google/search_info.h"
#include "mainwindow/interface/show_select_message_operation.h"
#include "mainwindow/thread_list/message_strips.h"
#include "mainwindow/thread_list/message_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/notification_center.h"
#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/operation/operation_queue.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "sync/new_mail_notifications.h"
#include "sync/refresh_info.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"
#include "toolkit/layers/constraints.h"

namespace kova_test {
namespace {

using namespace std::chrono;
using clock_duration = platform::clock::duration;

// One call heard by the listener. The threads are kept as a count only, so a test can tell "no
// thread" from "one thread" but must ask the manager which one it is.
struct heard_event {
    account_event_type kind;
    bool reveal;
    std::size_t threads;
};

// Records what the account manager tells its listeners, in order, so the last entry is the latest
// news. The account and the folder of a call are dropped.
class account_listener : public VKOAccountManagerEventProtocol {
  public:
    std::vector<heard_event> events;
    void account_event(const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type kind, bool reveal) override {
        events.push_back({kind, reveal, threads.size()});
    }
};

// A moment in March 2024, at noon unless an hour is given. A bigger day means newer mail, which
// the lists show higher up; tests also subtract hours from it to place mail between two others.
date day_at(int d, int h = 12) {
    return sys_days{year{2024} / March / day{unsigned(d)}} + hours{h};
}

// Runs a real list controller on a small store, with stubs for the services it calls. Dispatch
// timers run on a manual clock and layer animations on the host's own time, so a test has to move
// both: advance() does that, drain() only the second.
class ThreadListTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        platform::set_clock(clock_);
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        VKOColorManager::shared().build_light_palette();
        // With 4 a selected thread stays unread, even after a minute. Tests about other things
        // therefore see no marking; those that want it set another value first.
        VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{4});
        // The inbox lists newest first: t3 is row 0 and read, t2 is row 1 and t1 row 2, both
        // unread. t4 lies in the trash only. The tests count on these rows by number.
        write([&](transaction& tx) {
            auto a = make_account(tx, "ann@example.com");
            add_message(tx, a, "t1", day_at(1), {folder_type::inbox, folder_type::unread});
            add_message(tx, a, "t2", day_at(2), {folder_type::inbox, folder_type::unread});
            add_message(tx, a, "t3", day_at(3), {folder_type::inbox});
            add_message(tx, a, "t4", day_at(4), {folder_type::trash});
            // This account gets no mail, so its inbox can stand for an empty one.
            make_account(tx, "bo@example.com");
        });
        // The default stack is set before the shared context is asked for, and TearDown lets go of
        // them in the opposite order.
        platform::entity::stack::set_default_stack(store_);
        context = platform::entity::main_context::shared();
        services.context = context;
        services.manager = manager;
        // The action is only noted and the store stays as it was. A thread "marked as read" here
        // is still unread afterwards, so a test can select it again and expect another mark.
        services.perform = [this](vko_action_type type, VKOMessageListServices::threads t) {
            performed.push_back({type, t.size()});
        };
        // The request and its completion are stored and nothing is fetched, so a pull to refresh
        // can be checked by what it asked for.
        services.refresh = [this](std::shared_ptr<VKOMultipleRefreshInfo> info,
                                  VKOMessageListServices::refresh_done done) {
            refreshed.push_back(info);
            pending_refresh = std::move(done);
        };
        // This and the next stub read the fixture's fields when they are called, so a test can
        // change the answer while the list is already on screen.
        services.cycle_active = [this] { return cycle_active; };
        services.reachable_now = [this] { return reachable; };
        services.clean_folder = [this](std::shared_ptr<VKOFolder> f) { cleaned.push_back(f); };
        // Rows are 100 points high, so nine of them fill the 900 points. The pixel test replaces
        // this host with one of its own for each scale.
        host = platform::offscreen_host::create({380, 900}, 1.0);
        manager->multi_delegate.add(heard);
    }
    // The loop is emptied first, while the list and its context still exist for the work that is
    // queued. Then the list goes before the context, and the context before the stack under it.
    void TearDown() override {
        drain();
        list.reset();
        context.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        platform::clear_appearance_override();
        platform::set_clock(nullptr);
        MailStoreTest::TearDown();
    }

    // Shows the folder and waits until the list has settled. Use load() instead when a test must
    // see the state before the main loop has run.
    void open(folder_type type = folder_type::inbox) {
        load(type);
        drain();
    }
    // Shows the folder's list without letting the main loop run.
    void load(folder_type type = folder_type::inbox) {
        // The folder is chosen before the controller is built, so the list finds it on its first
        // load. The view has to be loaded into the host before post_load_interface.
        manager->select_folder(folder_of(type), false);
        list = std::make_shared<VKOMessageViewController>(services);
        list->load_view(host);
        list->post_load_interface();
    }
    // `n` inbox threads "old0", "old1"… an hour apart, all older than the
    // fixture's three.
    void add_older_inbox_threads(int n) {
        write([&](transaction& tx) {
            auto a = in_transaction(tx, account());
            // old0 is dated 11:00 on 1 March, one hour before t1, and each next one an hour
            // earlier. With t3, t2 and t1 above them, old0 is row 3 and "old" number i is row i +
            // 3.
            for (int i = 0; i < n; ++i)
                add_message(tx, a, "old" + std::to_string(i), day_at(1) - hours(i + 1),
                            {folder_type::inbox});
        });
    }
    // Runs the main loop until the operation queue is empty and no animation is left. A timer
    // waiting on the manual clock does not hold it up. The assertion inside ends only this helper
    // when it fails, not the test that called it.
    void drain() {
        bool turned = false;
        ASSERT_TRUE(run_until([&] {
            // The first check always answers no, so the loop turns at least once. Without that,
            // work posted but not yet queued would be missed when the queue looks empty at the
            // start.
            if (!std::exchange(turned, true)) return false;
            // Layer animations take their time from the host, so each check moves them on by a
            // tenth of a second; otherwise a running animation would keep the wait from ending.
            host->advance(0.1);
            host->render_frame();
            return platform::main_operation_queue().operation_count() == 0 && !host->animating();
        }));
    }
    // Moves the dispatch clock and lets the timers that came due run.
    void advance(clock_duration by) {
        // A step of zero is useful too: it lets blocks scheduled without a delay run, as the strip
        // tests do right after an event.
        clock_->advance(by);
        // The timer thread posts what came due soon after the advance.
        run_until([] { return false; }, milliseconds(50));
        // The second call turns the loop at least once more, for work that the first one set off
        // as it finished.
        drain();
        drain();
    }
    // Looks the account up in the main context on each call. Inside a write its result must go
    // through in_transaction before it is changed.
    std::shared_ptr<VKOAccount> account() {
        for (const auto& o : context->fetch(platform::entity::fetch_request{
                 VKOAccount::entity_name, platform::entity::key("mail") == "ann@example.com", {}}))
            return std::dynamic_pointer_cast<VKOAccount>(o);
        return nullptr;
    }
    std::shared_ptr<VKOFolder> folder_of(folder_type type) { return folder(account(), type); }
    // How far a strip is moved from its shown place, taken from its first constraint that carries
    // an identifier. 0 means shown. Hidden is 60 for the syncing and connection strips, 30 for the
    // sending strip and -30 for the one on top.
    double strip_offset(const std::string& name) {
        auto* strip = list->my_host_layer->sublayer_named(name);
        for (const auto& c : strip->constraints())
            if (auto ca = std::dynamic_pointer_cast<const LMNCAConstraint>(c);
                ca && ca->ca_identifier)
                return ca->offset();
        // No strip rests at this offset, so a missing constraint fails a check instead of passing
        // for shown or hidden.
        return -1000;
    }
    // Selects as a click would. Unlike the selection a reload makes, this one starts the
    // mark-as-read delay.
    void user_selects(int row) { list->select_row(row, false); }
    // The snapshot of a send action of a draft with the subject, taken as the
    // engine takes it.
    std::shared_ptr<VKOActionShadow> send_shadow(const std::string& subject) {
        std::shared_ptr<VKOActionShadow> out;
        // The draft goes into the drafts folder only, so making a send leaves the rows of the
        // inbox alone. The snapshot is taken inside the transaction, where the new row is at hand,
        // and is used after it has ended.
        write([&](transaction& tx) {
            auto a = in_transaction(tx, account());
            auto draft =
                add_message<VKOLocalMessage>(tx, a, "sending", day_at(5), {folder_type::draft});
            draft->set_gmailMessageId("local-" + subject);
            draft->set_sender(a);
            draft->set_subject(subject);
            auto row = tx.insert<VKOAction>();
            // The id is built from the subject, so sends with different subjects have different
            // ids, such as "send-Plans" and "send-Short".
            row->set_zguid("send-" + subject);
            row->set_action_type(std::string(action_type_raw_value(vko_action_type::send_draft)));
            row->set_action_account(a);
            row->set_draft(draft);
            out = std::make_shared<VKOActionShadow>(row);
        });
        return out;
    }

    // Created with the fixture, so it is ready when SetUp installs it.
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOAccountManager> manager = std::make_shared<VKOAccountManager>();
    std::shared_ptr<account_listener> heard = std::make_shared<account_listener>();
    VKOMessageListServices services;
    std::shared_ptr<platform::offscreen_host> host;
    std::shared_ptr<VKOMessageViewController> list;
    // The actions the list asked for, oldest first, each with the number of threads it was for.
    // Tests clear it before the step they check.
    std::vector<std::pair<vko_action_type, std::size_t>> performed;
    std::vector<std::shared_ptr<VKOMultipleRefreshInfo>> refreshed;
    VKOMessageListServices::refresh_done pending_refresh;
    std::vector<std::shared_ptr<VKOFolder>> cleaned;
    bool cycle_active = true;
    bool reachable = true;
};

TEST_F(ThreadListTest, AReloadSelectsTheNewestRowWithoutMarkingIt) {
    // With 0 a thread the user selects is marked at once. An empty result below is thus due to the
    // reload and not to a delay still running.
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{0});
    open();
    ASSERT_EQ(list->table_view()->number_of_rows, 3);
    EXPECT_EQ(list->table_view()->selected_rows, (index_set{0}));
    ASSERT_EQ(manager->my_selected_threads().size(), 1u);
    EXPECT_EQ(manager->my_selected_threads()[0]->messages().front()->gmailThreadId(), "t3");
    // Longer than the longest delay of the preference, which is three seconds.
    advance(seconds(5));
    EXPECT_TRUE(performed.empty());

    // The same selection again tells nobody.
    const auto before = heard->events.size();
    // The row is selected again in the table, and the handler is then called by hand too. The
    // check therefore does not depend on whether the table reports a selection that has not
    // changed.
    list->table_view()->set_row_selected(0, true, true, true, true);
    list->table_view_selection_changed(*list->table_view(), 0, true, true);
    EXPECT_EQ(heard->events.size(), before);
}

TEST_F(ThreadListTest, ThreadsArrivingInAnEmptyListSelectTheFirstWithoutMarkingIt) {
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{0});
    open(folder_type::starred);
    ASSERT_EQ(list->table_view()->number_of_rows, 0);
    write([&](transaction& tx) {
        add_message(tx, in_transaction(tx, account()), "s1", day_at(9),
                    {folder_type::starred, folder_type::unread});
    });
    drain();
    ASSERT_EQ(list->table_view()->number_of_rows, 1);
    EXPECT_EQ(list->table_view()->selected_rows, (index_set{0}));
    ASSERT_EQ(manager->my_selected_threads().size(), 1u);
    advance(seconds(5));
    EXPECT_TRUE(performed.empty());
    // A second arrival keeps the selection where it is.
    write([&](transaction& tx) {
        // s2 is newer and takes row 0, which pushes s1 down to row 1. The selection has to follow
        // the thread, so its index changes from 0 to 1.
        add_message(tx, in_transaction(tx, account()), "s2", day_at(10), {folder_type::starred});
    });
    drain();
    EXPECT_EQ(list->table_view()->selected_rows, (index_set{1}));
}

// New mail lands above the selected row; a click on its notification opens
// it through the desktop's activation: the list highlights the new row, the
// one the reader shows.
TEST_F(ThreadListTest, TheListFollowsTheMessageANotificationClickOpens) {
    // Takes the place of the desktop: it keeps what was delivered, so the test can activate a
    // notification by the id it was given.
    class recording_sink : public VKONotificationSink {
      public:
        void deliver(const VKOUserNotification& n) override { delivered.push_back(n); }
        void withdraw(const std::string&) override {}
        void set_badge(const std::optional<std::string>&) override {}
        std::vector<VKOUserNotification> delivered;
    };
    auto sink = std::make_shared<recording_sink>();
    VKONotificationCenterUtility::set_sink(sink);
    VKONotificationCenterUtility::set_message_opener([this](const std::string& zguid) {
        // As the window's interface answers the opener's command.
        auto op = std::make_shared<VKOShowSelectMessageOperation>();
        op->zguid_message = zguid;
        op->account_manager = manager;
        platform::operation_queue queue;
        queue.add_operations({op}, true);
    });
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{0});
    open();
    ASSERT_EQ(list->table_view()->selected_rows, (index_set{0}));

    std::string zguid;
    write([&](transaction& tx) {
        auto m = add_message(tx, in_transaction(tx, account()), "t9", day_at(9),
                             {folder_type::inbox, folder_type::unread});
        // The id is copied out because the notification is built after the transaction has ended.
        zguid = m->zguid().value_or("");
    });
    drain();
    ASSERT_EQ(list->table_view()->number_of_rows, 4);
    // t9 is now row 0 and the selected t3 has moved to row 1. If the highlight were already on row
    // 0, the check after the click would prove nothing.
    ASSERT_EQ(list->table_view()->selected_rows, (index_set{1})) << "the highlight stays put";

    VKONotificationCenterUtility::notify_new_message(
        {.zguid = zguid,
         .sender = "Bob",
         .subject = "t9",
         .account_mail = "ann@example.com",
         .push_state = raw_value(push_condition::p_done)});
    // Delivery is waited for, since the notification need not have reached the sink when the call
    // returns.
    ASSERT_TRUE(run_until([&] { return sink->delivered.size() == 1; }));
    VKONotificationCenterUtility::activated(sink->delivered[0].id);
    drain();
    advance(seconds(1));

    ASSERT_EQ(manager->my_selected_threads().size(), 1u);
    EXPECT_EQ(manager->my_selected_threads()[0]->messages().front()->gmailThreadId(), "t9");
    EXPECT_EQ(list->table_view()->selected_rows, (index_set{0}));
    // The sink and the opener are set for the whole process, and the opener holds this test's
    // pointer. Both are cleared so that no later test calls into a fixture that is gone.
    VKONotificationCenterUtility::set_sink(nullptr);
    VKONotificationCenterUtility::set_message_opener({});
}

TEST_F(ThreadListTest, ADoubleClickOpensADraftOnlyInDrafts) {
    // The draft is filed in both folders and is the newest mail, so row 0 is the same thread in
    // each pass and only the shown folder differs.
    write([&](transaction& tx) {
        add_message(tx, in_transaction(tx, account()), "d1", day_at(9),
                    {folder_type::draft, folder_type::inbox});
    });
    std::vector<std::shared_ptr<VKOMessage>> opened;
    // Set before open(), because the controller is built from the services there.
    services.edit_draft = [&](std::shared_ptr<VKOMessage> m) { opened.push_back(std::move(m)); };
    platform::event press;
    press.type = platform::event_type::mouse_down;
    press.button = 1;
    for (folder_type type : {folder_type::inbox, folder_type::draft}) {
        open(type);
        for (int clicks : {1, 2}) {
            press.click_count = clicks;
            const LMNEvent click{host.get(), press};
            list->table_view_clicked_row(*list->table_view(), 0, &click);
        }
        list.reset();
    }
    // Four clicks are sent: one and two in the inbox, one and two in the drafts. Only the last of
    // them may open the message.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->gmailThreadId(), "d1");
}

TEST_F(ThreadListTest, AnEmptyFolderTellsTheListenersWithReveal) {
    // The folder is made without mail, so the list has a real folder to show that has no rows.
    write([&](transaction& tx) {
        make_folder(tx, in_transaction(tx, account()), folder_type::starred, "STARRED");
    });
    open(folder_type::starred);
    ASSERT_FALSE(heard->events.empty());
    const auto& last = heard->events.back();
    EXPECT_EQ(last.kind, account_event_type::threads_changed);
    EXPECT_TRUE(last.reveal);
    EXPECT_EQ(last.threads, 0u);
    EXPECT_TRUE(list->table_view()->selected_rows.empty());
}

// A search that finds nothing shows no thread: the thread selected before
// leaves the selection and the listeners (the detail pane) hear it, rather
// than its page staying beside "No Messages".
TEST_F(ThreadListTest, ASearchThatFindsNothingSelectsNoThread) {
    open();
    ASSERT_EQ(manager->my_selected_threads().size(), 1u);
    list->search_did_start();
    // The list told its listeners about t3 when it opened. Clearing here makes sure that what is
    // heard below comes from the search.
    heard->events.clear();
    auto info = std::make_shared<VKOSearchInfo>();
    info->search_index = 7;
    info->search_string = "dana";
    list->search_did_change(info);
    drain();
    ASSERT_EQ(list->table_view()->number_of_rows, 0);
    EXPECT_TRUE(manager->my_selected_threads().empty());
    ASSERT_FALSE(heard->events.empty());
    EXPECT_EQ(heard->events.back().kind, account_event_type::threads_changed);
    EXPECT_EQ(heard->events.back().threads, 0u);
}

TEST_F(ThreadListTest, MarkAsReadFollowsThePreference) {
    // One case: the stored preference, the time that passes after the selection, and whether the
    // thread is marked by then. The pairs just below and at a limit pin the delay: with 1, nothing
    // at 499 ms and a mark at 500 ms; with 3, nothing at 2999 ms and a mark at 3000 ms. 5 and a
    // text both act at once, like 0.
    struct row {
        std::any preference;
        clock_duration wait;
        bool marked;
    } rows[] = {
        {std::int64_t{0}, milliseconds(0), true},     {std::int64_t{1}, milliseconds(499), false},
        {std::int64_t{1}, milliseconds(500), true},   {std::int64_t{2}, milliseconds(1000), true},
        {std::int64_t{3}, milliseconds(2999), false}, {std::int64_t{3}, milliseconds(3000), true},
        {std::int64_t{4}, seconds(60), false},        {std::int64_t{5}, milliseconds(0), true},
        {std::string("soon"), milliseconds(0), true}, {std::any(), milliseconds(0), true},
    };
    open();
    for (const auto& r : rows) {
        if (r.preference.has_value())
            VKOPreferenceData::shared().set("pref_mark_as_read", r.preference);
        else
            VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{0});
        performed.clear();
        // Selecting a row that is already selected tells nobody and would start no delay, so each
        // case begins with nothing selected.
        list->table_view()->clear_selection(0, true, false);
        user_selects(1);  // t2, unread
        advance(r.wait);
        EXPECT_EQ(!performed.empty(), r.marked) << r.wait.count();
        if (!performed.empty()) {
            EXPECT_EQ(performed[0].first, vko_action_type::open_message);
        }
    }
    // A read thread is not marked again.
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{0});
    performed.clear();
    // Row 0 is t3, the one inbox thread that is not filed as unread.
    user_selects(0);
    EXPECT_TRUE(performed.empty());
}

TEST_F(ThreadListTest, MovingOnWithinTheDelayLeavesTheFirstThreadUnread) {
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{2});
    open();
    // The delay is one second. t2 is selected at 0 ms and would be due at 1000; t1 is selected at
    // 600 and is due at 1600. At 1200 nothing has been marked, so the first delay was given up,
    // and at 1800 there is exactly one mark.
    user_selects(1);
    advance(milliseconds(600));
    user_selects(2);
    advance(milliseconds(600));
    EXPECT_TRUE(performed.empty());
    advance(milliseconds(600));
    ASSERT_EQ(performed.size(), 1u);
    EXPECT_EQ(manager->my_selected_threads()[0]->messages().front()->gmailThreadId(), "t1");
}

TEST_F(ThreadListTest, SwipeOutcomesInTheInboxAllMailAndWhileSearching) {
    open();
    auto& table = *list->table_view();
    auto row = table.row_view_at(0);
    ASSERT_TRUE(row);
    // True asks about the archive swipe and false about the trash swipe. The answer 2 lets the row
    // slide out and 1 makes it spring back. In the inbox both take the row away.
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, true), 2);
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, false), 2);
    // While searching an archive springs back and a trash slides out.
    list->search_did_start();
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, true), 1);
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, false), 2);
    list->search_did_end();
    manager->select_folder(folder_of(folder_type::all_mail), false);
    drain();
    // The folder has changed, so the row is asked for again instead of using the one from the
    // inbox.
    row = table.row_view_at(0);
    ASSERT_TRUE(row);
    // Archiving does not take a thread out of All Mail, so the row springs back there, while a
    // trashed one still slides out.
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, true), 1);
    EXPECT_EQ(list->table_view_swipe_outcome(table, *row, false), 2);
}

TEST_F(ThreadListTest, NextThreadStopsAtTheEnd) {
    open();
    // The selection starts on row 0, so two steps reach row 2, the last of the three. The third
    // step must neither wrap round nor clear the selection.
    list->select_next_thread();
    list->select_next_thread();
    EXPECT_EQ(list->lastx_selected_row(), 2);
    list->select_next_thread();
    EXPECT_EQ(list->lastx_selected_row(), 2);
    EXPECT_EQ(list->table_view()->selected_rows, (index_set{2}));

    write([&](transaction& tx) {
        make_folder(tx, in_transaction(tx, account()), folder_type::starred, "STARRED");
    });
    manager->select_folder(folder_of(folder_type::starred), false);
    drain();
    list->select_next_thread();
    // With no rows there is nothing to move to, and -1 stands for no row.
    EXPECT_EQ(list->lastx_selected_row(), -1);
}

TEST_F(ThreadListTest, TheSyncingStripFollowsRefreshesOfTheShownFolder) {
    open();
    auto inbox = folder_of(folder_type::inbox);
    auto trash = folder_of(folder_type::trash);
    // One refresh and whether it concerns the shown inbox. A refresh can name its folder or just
    // the folder's type; one that names neither is not taken for the inbox.
    struct row {
        const char* name;
        std::shared_ptr<VKOFolder> folder;
        std::optional<folder_type> type;
        bool shown;
    } rows[] = {
        {"same folder", inbox, std::nullopt, true},
        {"other folder", trash, std::nullopt, false},
        {"type only, same", nullptr, folder_type::inbox, true},
        {"type only, other", nullptr, folder_type::trash, false},
        {"no folder, no type", nullptr, std::nullopt, false},
    };
    for (const auto& r : rows) {
        // Puts the strip away, so each case starts hidden whatever the case before it did.
        list->apply_syncing(false, false);
        auto info = std::make_shared<VKOMultipleRefreshInfo>(r.folder, r.type, nullptr,
                                                             std::nullopt, false, false);
        list->cycle_event(info, true);
        advance(milliseconds(0));
        EXPECT_EQ(strip_offset("sync_view"), r.shown ? 0 : 60) << r.name;
        list->cycle_event(info, false);
        // The strip stays for two seconds after the refresh ends: still there at 1900 ms, gone at
        // 2100. For a refresh of another folder it reads 60 all along.
        advance(milliseconds(1900));
        EXPECT_EQ(strip_offset("sync_view"), r.shown ? 0 : 60) << r.name;
        advance(milliseconds(200));
        EXPECT_EQ(strip_offset("sync_view"), 60) << r.name;
    }
}

TEST_F(ThreadListTest, AReloadDuringARefreshKeepsTheSyncingStrip) {
    open();
    // The first flag after the empty values says that the refresh loads more. It is what makes the
    // label read "Loading More..." here.
    auto info = std::make_shared<VKOMultipleRefreshInfo>(
        folder_of(folder_type::inbox), std::nullopt, nullptr, std::nullopt, true, false);
    list->cycle_event(info, true);
    advance(milliseconds(0));
    EXPECT_EQ(strip_offset("sync_view"), 0);
    EXPECT_TRUE(list->syncing_controller->loading_more);
    EXPECT_EQ(list->syncing_controller->sync_label->text(), "Loading More...");
    // Every reload schedules a hide; the refresh still runs, so it stays.
    list->reload();
    // One second past the two-second hide, so a hide that did not look at the running refresh
    // would have taken the strip away by now.
    advance(seconds(3));
    EXPECT_EQ(strip_offset("sync_view"), 0);
    list->cycle_event(info, false);
    advance(seconds(3));
    EXPECT_EQ(strip_offset("sync_view"), 60);
}

TEST_F(ThreadListTest, NoConnectionOnlyAfterTwoSecondsOfLoss) {
    open();
    // The field and the call change together: the call tells the list that something changed, and
    // the field is what it gets when it asks for the present state.
    reachable = false;
    list->reachability_changed(false);
    advance(milliseconds(1000));
    reachable = true;
    list->reachability_changed(true);
    // The connection came back after one second. By now the two seconds counted from the loss are
    // long over, and the strip must still be hidden.
    advance(seconds(3));
    EXPECT_EQ(strip_offset("no_connection_view"), 60);

    reachable = false;
    list->reachability_changed(false);
    advance(seconds(2));
    EXPECT_EQ(strip_offset("no_connection_view"), 0);
    reachable = true;
    list->reachability_changed(true);
    // Once the connection is back the strip stays two seconds more: shown at 1900 ms, hidden at
    // 2100.
    advance(milliseconds(1900));
    EXPECT_EQ(strip_offset("no_connection_view"), 0);
    advance(milliseconds(200));
    EXPECT_EQ(strip_offset("no_connection_view"), 60);
}

TEST_F(ThreadListTest, TheSendingStripFollowsNotificationsFromAnyThread) {
    open();
    // The notification is posted off the main thread, and the join makes sure it has been posted
    // before the loop is drained. The strip itself moves on the main loop.
    std::thread([] {
        platform::notification_center::default_center().post("START_SEND_DELAY_MAIL_NOTY");
    }).join();
    drain();
    EXPECT_EQ(strip_offset("sending_view"), 0);
    std::thread([] {
        platform::notification_center::default_center().post("END_SENDING_MAIL_NOTY");
    }).join();
    drain();
    EXPECT_EQ(strip_offset("sending_view"), 30);
}

TEST_F(ThreadListTest, TheSendingStripShowsTheSubjectAndTheUploadsPercentage) {
    open();
    auto& strip = *list->sending_controller;
    EXPECT_EQ(strip.empty_label->text(), "Cancel") << "before the first send";
    // One upload report and the text the label has to show after it.
    struct report {
        const char* subject;
        std::uint64_t sent, total;
        const char* shown;
    };
    // Fifteen letters fit as they are; of sixteen, the first fifteen stay and "..." follows. 5 of
    // 10 gives 50%, and 12 of 10 is held at 100%. When either number is zero the label keeps
    // "Short 100%".
    const report reports[] = {
        {"Fifteen letters", 5, 10, "Fifteen letters 50%"},
        {"Sixteen letters!", 5, 10, "Sixteen letters... 50%"},
        {"Short", 12, 10, "Short 100%"},
        {"Zero", 0, 10, "Short 100%"},
        {"Zero", 10, 0, "Short 100%"},
    };
    std::shared_ptr<VKOActionShadow> action;
    for (const auto& r : reports) {
        // A report of nothing keeps what the label showed.
        if (r.sent != 0 && r.total != 0) {
            // The two "Zero" cases make no new send. Their reports go to the "Short" one, which is
            // still set, and that is why its text is the one expected.
            action = send_shadow(r.subject);
            strip.set_action_shadow(action);
        }
        ASSERT_TRUE(action->has_upload_progress_block());
        // Uploads report from a thread of their own, so the label must be changed through the main
        // loop. The join keeps the captured values alive until the report is made.
        std::thread([&] { action->report_upload_progress(nullptr, r.sent, r.total); }).join();
        drain();
        EXPECT_EQ(strip.empty_label->text(), r.shown) << r.subject;
    }
    strip.set_action_shadow(nullptr);
    drain();
    EXPECT_EQ(strip.empty_label->text().value_or(""), "");
    EXPECT_FALSE(action->has_upload_progress_block()) << "the cleared send reports here no more";

    // Set and cleared before the loop turns once, so a label update still waiting from the first
    // call must not bring the text back.
    strip.set_action_shadow(send_shadow("Never reported"));
    strip.set_action_shadow(nullptr);
    drain();
    EXPECT_EQ(strip.empty_label->text().value_or(""), "") << "cleared without any report";
}

TEST_F(ThreadListTest, TheSendingStripsCancelStopsTheRunningSend) {
    open();
    auto action = send_shadow("Plans");
    auto running = std::make_shared<VKOBaseOperation>();
    action->related_operation = running;
    list->sending_controller->set_action_shadow(action);
    // Goes through the button's own block, so the check also covers that the button is wired to
    // the cancel.
    list->sending_controller->empty_btn->click_block(*list->sending_controller->empty_btn);
    EXPECT_TRUE(running->is_cancelled());

    // The test held the operation. Once it lets go, the send has nothing left to stop, and
    // cancelling has to cope with that, just as it does below with no send set.
    running.reset();
    list->sending_controller->act_cancel_send();  // the operation is gone: nothing happens
    list->sending_controller->set_action_shadow(nullptr);
    list->sending_controller->act_cancel_send();
}

TEST_F(ThreadListTest, TheSendingStripHidesOnceWhenTheEndIsToldTwice) {
    open();
    auto action = send_shadow("Plans");
    // Posts from another thread with the send both as the sender and under "action" in the
    // details, then waits for the strip to react.
    auto post = [&](const char* name) {
        std::thread([&] {
            platform::notification_center::default_center().post(name, action.get(),
                                                                 {{"action", action}});
        }).join();
        drain();
    };
    post("START_SEND_DELAY_MAIL_NOTY");
    EXPECT_EQ(strip_offset("sending_view"), 0);
    EXPECT_EQ(list->sending_controller->action_shadow(), action);
    post("START_SENDING_MAIL_NOTY");
    post("END_SENDING_MAIL_NOTY");
    EXPECT_EQ(strip_offset("sending_view"), 30);
    EXPECT_FALSE(list->sending_controller->action_shadow());
    // The second end finds the strip already hidden and no send set. It must leave both as they
    // are, so the offset is 30 again and has not grown.
    post("END_SENDING_MAIL_NOTY");
    EXPECT_EQ(strip_offset("sending_view"), 30);
    EXPECT_FALSE(list->sending_controller->action_shadow());
    EXPECT_EQ(list->sending_controller->empty_label->text().value_or(""), "");
}

TEST_F(ThreadListTest, TheEmptyStripShowsInTrashAndSpamAndEmptiesTheFolder) {
    open();
    // Outside Trash and Spam the strip rests 30 points above the top edge. Its label already reads
    // "Trash" before either folder was shown.
    EXPECT_EQ(strip_offset("empty_view"), -30);
    EXPECT_EQ(list->empty_controller->empty_label->text(), "Trash");
    manager->select_folder(folder_of(folder_type::trash), false);
    drain();
    EXPECT_EQ(strip_offset("empty_view"), 0);
    // The stub only notes the folder, so the trash keeps its mail and the check is about which
    // folder would be emptied.
    list->empty_controller->empty_action();
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0], folder_of(folder_type::trash));
    manager->select_folder(folder_of(folder_type::spam), false);
    drain();
    EXPECT_EQ(list->empty_controller->empty_label->text(), "Spam");
    manager->select_folder(folder_of(folder_type::sent), false);
    drain();
    EXPECT_EQ(strip_offset("empty_view"), -30);
}

// The strip on top of Trash and Spam pushes the rows down: the first row's
// sender line and date are drawn below it and a click there reaches the
// row; without the strip the rows start at the top again.
TEST_F(ThreadListTest, TheEmptyStripPushesTheRowsDownInsteadOfCoveringTheFirst) {
    // Each folder in the loop below needs a first row to look at, and the fixture has no spam.
    write([&](transaction& tx) {
        add_message(tx, in_transaction(tx, account()), "s1", day_at(5), {folder_type::spam});
    });
    open(folder_type::trash);
    auto& host_layer = *list->my_host_layer;
    const auto* strip = host_layer.sublayer_named("empty_view");
    ASSERT_TRUE(strip);
    // Searches a layer's whole tree, depth first, and gives the first layer with the name, or
    // null. It is a std::function because the lambda has to call itself.
    const std::function<const platform::layer*(const platform::layer&, std::string_view)> named =
        [&](const platform::layer& in, std::string_view name) -> const platform::layer* {
        for (const auto& l : in.sublayers())
            if (l->name() == name)
                return l.get();
            else if (const auto* found = named(*l, name))
                return found;
        return nullptr;
    };
    // The row layer under a point of the list, if any.
    const auto row_at = [&](platform::point p) -> const platform::layer* {
        const auto row = list->table_view()->row_view_at(0);
        // The hit test takes its point in the coordinates of the layer above, so the point is
        // converted first. It returns the deepest layer, such as a label, and the loop climbs from
        // there until it meets the row or runs out of parents.
        for (const platform::layer* l =
                 host_layer.hit_test(host_layer.convert_to(p, host_layer.superlayer()));
             l; l = l->superlayer())
            if (l == row.get()) return l;
        return nullptr;
    };
    // Where the strip's lower edge lies. Shown it covers 0 to 30; hidden it has moved up by 30 and
    // ends at 0. The inbox comes last, to see that the rows return to the top after a strip was
    // there.
    const struct {
        folder_type folder;
        double strip_bottom;
    } cases[] = {{folder_type::trash, 30}, {folder_type::spam, 30}, {folder_type::inbox, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.folder));
        manager->select_folder(folder_of(c.folder), false);
        drain();
        const auto row = list->table_view()->row_view_at(0);
        ASSERT_TRUE(row);
        EXPECT_DOUBLE_EQ(strip->frame().max_y(), c.strip_bottom);
        for (const char* part : {"from_label", "date_label"}) {
            const auto* label = named(*row, part);
            ASSERT_TRUE(label) << part;
            const auto size = label->frame().size;
            // A label's frame is relative to its parent, so its top edge is converted to the
            // list's coordinates before it is compared with the strip.
            EXPECT_GE(label->convert_to({0, 0}, &host_layer).y, c.strip_bottom) << part;
            const auto middle = label->convert_to({size.width / 2, size.height / 2}, &host_layer);
            EXPECT_EQ(row_at(middle), row.get()) << part << " at " << middle.y;
        }
        // The strip itself still takes its clicks.
        if (c.strip_bottom > 0) EXPECT_EQ(row_at({200, 15}), nullptr);
    }
}

TEST_F(ThreadListTest, AnEmptyInboxOnlyWhileNotSearching) {
    // The sent folder has no mail, so the background is already visible, but it does not count as
    // the empty inbox.
    open(folder_type::sent);
    EXPECT_FALSE(list->inbox_kova);
    auto& sfondo = *list->message_sfondo_view();
    EXPECT_EQ(sfondo.opacity(), 1);
    // "No Messages" springs up from 0.8 of its size.
    list->show_list_background();
    EXPECT_EQ(sfondo.animation_keys(), std::vector<std::string>{"sfondo_show"});
    // The host's time has not moved since the animation was added, so the presented layer still
    // has its starting size.
    EXPECT_DOUBLE_EQ(sfondo.presented().transform_scale, 0.8);
    drain();
    EXPECT_DOUBLE_EQ(sfondo.presented().transform_scale, 1.0);
    std::shared_ptr<VKOFolder> empty_inbox;
    for (const auto& o : context->fetch(platform::entity::fetch_request{
             VKOAccount::entity_name, platform::entity::key("mail") == "bo@example.com", {}}))
        empty_inbox = folder(std::dynamic_pointer_cast<VKOAccount>(o), folder_type::inbox);
    manager->select_folder(empty_inbox, false);
    drain();
    EXPECT_TRUE(list->inbox_empty());
    // The folder is the same and still empty. Only the running search changes the answer, since a
    // search without results does not mean that the inbox is empty.
    list->search_did_start();
    list->reload();
    EXPECT_FALSE(list->inbox_empty());
}

// A folder longer than the list's first page shows that page at once; the
// rest of its rows join later without a reload: the selection and the rows
// shown stay, and the table grows to every row.
TEST_F(ThreadListTest, ALongFolderShowsItsFirstPageThenGrowsInPlace) {
    // With the fixture's three this makes 133 threads, more than one page.
    add_older_inbox_threads(130);
    // Not open(): draining would let the rest of the rows arrive before the first page could be
    // checked.
    load();
    auto& table = *list->table_view();
    ASSERT_FALSE(list->monitor()->complete());
    EXPECT_EQ(table.number_of_rows, VKOMessageViewController::first_page_rows);
    // A row other than the first, so that a reload, which selects row 0, would be noticed
    // afterwards.
    user_selects(4);
    const auto chosen = manager->my_selected_threads();
    ASSERT_EQ(chosen.size(), 1u);
    // Kept to compare later. The same row view after the growth shows that the table was extended
    // and not built again.
    const auto top = table.row_view_at(0);
    ASSERT_TRUE(run_until([&] { return list->monitor()->complete(); }));
    drain();
    EXPECT_EQ(table.number_of_rows, 133);
    EXPECT_EQ(table.selected_rows, (index_set{4}));
    EXPECT_EQ(manager->my_selected_threads(), chosen);
    EXPECT_EQ(table.row_view_at(0), top);
    // The last row is there to scroll to.
    table.scroll_to_row(132, false, false);
    host->render_frame();
    // Three fixture rows come first, so row 132 is "old" number 129, the oldest of all.
    auto last = std::dynamic_pointer_cast<VKOThreadSort>(list->object_at_row(132));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->thread()->messages().front()->gmailThreadId(), "old129");
}

TEST_F(ThreadListTest, InsertsAnimateOnlyWithinTenRowsOfTheView) {
    // Rows 3 to 27 below the three of the fixture; nine rows fit the view.
    add_older_inbox_threads(25);
    open();
    ASSERT_EQ(list->table_view()->number_of_rows, 28);
    // One arrives on top, one between old18 and old19: row 23 after both.
    write([&](transaction& tx) {
        auto a = in_transaction(tx, account());
        add_message(tx, a, "new", day_at(20), {folder_type::inbox});
        // 19 and a half hours before t1, between old18 at 19 hours and old19 at 20. Of the old
        // rows, old18 was row 21; "new" on top pushes it to 22, and this one becomes row 23.
        add_message(tx, a, "late", day_at(1) - hours(19) - minutes(30), {folder_type::inbox});
    });
    auto& table = *list->table_view();
    // True when the row has a view and the insert group is the one animation on it.
    auto group_on = [&](long row) {
        auto l = table.row_view_at(row);
        return l && l->animation_keys() == std::vector<std::string>{"message_animation_group"};
    };
    // Frames are drawn but the host's time stands still, so the animation is caught at its first
    // instant and the values below are where it starts.
    ASSERT_TRUE(run_until([&] {
        host->render_frame();
        return group_on(0);
    }));
    auto top = table.row_view_at(0);
    // The new row fades in from half and slides down from y 0 to 50, the middle of a row 100
    // points high. The layer's own position already holds the end value.
    EXPECT_DOUBLE_EQ(top->presented().opacity, 0.5);
    EXPECT_DOUBLE_EQ(top->presented().position.y, 0);
    EXPECT_DOUBLE_EQ(top->position().y, 50);
    auto far = table.row_view_at(23);
    ASSERT_TRUE(far);
    EXPECT_FALSE(group_on(23));
    // The view shows rows 0 to 8, and row 23 lies more than ten rows below. It is put straight in
    // its place, whose middle is 23 * 100 + 50 = 2350.
    EXPECT_DOUBLE_EQ(far->presented().position.y, 23 * 100 + 50);
    EXPECT_DOUBLE_EQ(far->presented().opacity, 1);
    drain();
    EXPECT_DOUBLE_EQ(top->presented().opacity, 1);
    EXPECT_DOUBLE_EQ(top->presented().position.y, 50);
}

TEST_F(ThreadListTest, EachStripInPixelsAtBothScales) {
    for (double scale : {1.0, 2.0}) {
        // The new host has to exist before open(), which loads the list into it. The list is let
        // go at the end of each pass, before the next host replaces this one.
        host = platform::offscreen_host::create({380, 900}, scale);
        open(folder_type::trash);
        // Takes a place in points, so the same numbers serve both scales: (200, 15) is pixel (400,
        // 30) at scale 2.
        auto px = [&](double x, double y) { return host->pixel(int(x * scale), int(y * scale)); };
        // The lowest and highest red channel in an area of points.
        auto red_range = [&](platform::rect area) {
            // Both start at the far end, so the first pixel sets them. The area's right and lower
            // edges are left out.
            int lo = 255, hi = 0;
            for (int y = int(area.min_y() * scale); y < int(area.max_y() * scale); ++y)
                for (int x = int(area.min_x() * scale); x < int(area.max_x() * scale); ++x) {
                    // Pixels are packed as alpha, red, green, blue from the top byte down, so red
                    // is the third byte. One channel is enough, as the colours looked at are
                    // shades of grey.
                    const int red = int((host->pixel(x, y) >> 16) & 0xff);
                    lo = std::min(lo, red);
                    hi = std::max(hi, red);
                }
            return std::pair{lo, hi};
        };
        // Lies inside the bottom 30 points, which run from 870 to 900, where the label of the
        // syncing and connection strips is drawn.
        const platform::rect bottom_label{27, 875, 333, 20};

        // Empty: a grey band on top, "Trash" in white, the button outlined in
        // white; the row below is untouched.
        EXPECT_EQ(px(200, 15), 0xff808080u) << scale;
        EXPECT_EQ(red_range({25, 5, 60, 20}).second, 255) << scale;
        // A slice one point high along the button's top edge. Its darkest pixel is still light, so
        // the outline runs through all of it.
        EXPECT_GT(red_range({300, 5, 20, 1}).first, 200) << scale;
        EXPECT_GT(int((px(200, 45) >> 16) & 0xff), 240) << scale;

        // Sending: a grey band 30 points high with the white-outlined button.
        platform::notification_center::default_center().post("START_SEND_DELAY_MAIL_NOTY");
        drain();
        EXPECT_EQ(px(5, 885), 0xff808080u) << scale;
        // Five points above the band, which begins at 870, the list is still white.
        EXPECT_EQ(px(5, 865), 0xffffffffu) << scale;
        EXPECT_EQ(red_range({100, 875, 180, 20}).second, 255) << scale;
        platform::notification_center::default_center().post("END_SENDING_MAIL_NOTY");
        drain();

        // Syncing: "Syncing..." in half-black over white.
        auto info = std::make_shared<VKOMultipleRefreshInfo>(
            folder_of(folder_type::trash), std::nullopt, nullptr, std::nullopt, false, false);
        list->cycle_event(info, true);
        advance(milliseconds(0));
        EXPECT_EQ(px(5, 885), 0xffffffffu) << scale;
        // The darkest pixel belongs to the text. Black at half strength over white gives about
        // 128, and a little room is left for smoothing.
        EXPECT_NEAR(red_range(bottom_label).first, 128, 3) << scale;
        list->cycle_event(info, false);
        advance(seconds(3));
        // A lowest value of 255 means that every pixel is white, so the text is gone along with
        // the strip.
        EXPECT_EQ(red_range(bottom_label).first, 255) << scale;

        // No connection: "Connection Not Available" in light grey.
        reachable = false;
        list->reachability_changed(false);
        advance(seconds(3));
        EXPECT_EQ(px(5, 885), 0xffffffffu) << scale;
        EXPECT_NEAR(red_range(bottom_label).first, 170, 3) << scale;
        reachable = true;
        list->reachability_changed(true);
        advance(seconds(2));
        list.reset();
    }
}

TEST_F(ThreadListTest, PullToRefreshOnlyWhileTheCycleRuns) {
    open();
    // The list is already built, and the stub reads this field at each pull, so both answers can
    // be tried on the same list.
    cycle_active = false;
    list->table_view_pull_to_refresh(*list->table_view());
    EXPECT_TRUE(refreshed.empty());
    cycle_active = true;
    list->table_view_pull_to_refresh(*list->table_view());
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0]->folder, folder_of(folder_type::inbox));
    EXPECT_FALSE(refreshed[0]->load_more);
}

}  // namespace
}  // namespace kova_test

namespace kova_test {
namespace {

// Takes the row out of the inbox, as an action's local step does.
void archive_locally(transaction&, const std::shared_ptr<VKOThreadSort>& row, bool) {
    // This mark alone makes the row drop out of the list at the next update; the thread and its
    // messages stay in the store.
    row->set_action_removed(1);
}

// Files a pending archive of the row's thread, as creating the action does.
void file_pending_archive(transaction& tx, const std::shared_ptr<VKOThreadSort>& row) {
    auto action = tx.insert<VKOAction>();
    action->set_action_type(std::string("action_archive"));
    action->set_action_is_retryable(1);
    action->add_action_threads(row->thread());
}

// Keeps the answers the table got while rows left.
class recording_list : public VKOMessageViewController {
  public:
    using VKOMessageViewController::VKOMessageViewController;
    std::vector<VKOLMNTableAnimation> answers;
    VKOLMNTableAnimation table_view_remove_animation(
        LMNTableView& t, LMNRowView& row,
        const std::shared_ptr<VKOLMNTableSwipeActions>& actions) override {
        answers.push_back(VKOMessageViewController::table_view_remove_animation(t, row, actions));
        return answers.back();
    }
};

TEST_F(ThreadListTest, AnArchivedRowLeavesWithTheArchiveBackgroundAndTheNextIsSelected) {
    // The first pass removes t3 and leaves it out, so the second starts with two rows and removes
    // t2. Each pass has a new recorder, so its answers begin empty.
    for (bool pending : {true, false}) {
        manager->select_folder(folder_of(folder_type::inbox), false);
        auto recorder = std::make_shared<recording_list>(services);
        list = recorder;
        list->load_view(host);
        list->post_load_interface();
        drain();
        auto& table = *list->table_view();
        const long before = table.number_of_rows;
        auto first = std::dynamic_pointer_cast<VKOThreadSort>(list->object_at_row(0));
        ASSERT_TRUE(first);
        if (pending) {
            // Filed in a write of its own before the row leaves, so the list can find the pending
            // archive when it is asked how to animate the removal.
            write([&](transaction& tx) { file_pending_archive(tx, in_transaction(tx, first)); });
            drain();
        }
        write([&](transaction& tx) { archive_locally(tx, in_transaction(tx, first), pending); });
        drain();
        ASSERT_EQ(recorder->answers.size(), 1u) << pending;
        const auto& answer = recorder->answers[0];
        EXPECT_TRUE(answer.should_animate);
        EXPECT_TRUE(answer.should_animate_cell);
        ASSERT_TRUE(answer.swipe_animations);
        // A pending archive gives the row the archive background, moving left. Without one the row
        // still animates, but there is no action to show on either side.
        if (pending) {
            EXPECT_TRUE(answer.toward_left);
            ASSERT_TRUE(answer.swipe_animations->swipe_action_info_toward_left);
            EXPECT_EQ(answer.swipe_animations->swipe_action_info_toward_left->swipe_action_code,
                      "action_archive");
        } else {
            EXPECT_FALSE(answer.swipe_animations->swipe_action_info_toward_left);
            EXPECT_FALSE(answer.swipe_animations->swipe_action_info_toward_right);
        }
        EXPECT_EQ(table.number_of_rows, before - 1);
        // The index stays 0 while the row under it is a new one, so the thread is compared as
        // well: the selection must not hold on to the one that left.
        EXPECT_EQ(table.selected_rows, (index_set{0}));
        ASSERT_EQ(manager->my_selected_threads().size(), 1u);
        EXPECT_NE(manager->my_selected_threads()[0], first->thread());
        list.reset();
    }
}

// The last rows leaving through the store (an archive here or on another
// device), all at once or one by one, leave no thread selected: the page
// of the last one must not stay beside "No Messages" with its buttons
// acting on it.
TEST_F(ThreadListTest, AListEmptiedByTheStoreSelectsNoThread) {
    for (bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "at once" : "one by one");
        open();
        ASSERT_EQ(list->table_view()->number_of_rows, 3);
        ASSERT_EQ(manager->my_selected_threads().size(), 1u);
        // Collected before anything leaves, because the row numbers shift with each removal.
        std::vector<std::shared_ptr<VKOThreadSort>> rows;
        for (long r = 0; r < 3; ++r)
            rows.push_back(std::dynamic_pointer_cast<VKOThreadSort>(list->object_at_row(r)));
        heard->events.clear();
        if (at_once) {
            // One transaction, so the list sees all three rows go in a single update and has no
            // neighbour to select.
            write([&](transaction& tx) {
                for (const auto& row : rows) archive_locally(tx, in_transaction(tx, row), false);
            });
            drain();
        } else {
            // Here the selection moves on to a remaining row after the first two removals, and
            // only the third leaves nothing to select.
            for (const auto& row : rows) {
                write(
                    [&](transaction& tx) { archive_locally(tx, in_transaction(tx, row), false); });
                drain();
            }
        }
        ASSERT_EQ(list->table_view()->number_of_rows, 0);
        EXPECT_TRUE(list->table_view()->selected_rows.empty());
        EXPECT_TRUE(manager->my_selected_threads().empty());
        ASSERT_FALSE(heard->events.empty());
        EXPECT_EQ(heard->events.back().kind, account_event_type::threads_changed);
        EXPECT_EQ(heard->events.back().threads, 0u);
        // The list goes before the rows are put back, so it does not react to their return and the
        // next case starts with a new one.
        list.reset();
        // Back in the inbox for the next case.
        write([&](transaction& tx) {
            for (const auto& row : rows) in_transaction(tx, row)->set_action_removed(0);
        });
    }
}

TEST_F(ThreadListTest, ASwipedRowHasAlreadyLeft) {
    manager->select_folder(folder_of(folder_type::inbox), false);
    auto recorder = std::make_shared<recording_list>(services);
    list = recorder;
    list->load_view(host);
    list->post_load_interface();
    drain();
    auto first = std::dynamic_pointer_cast<VKOThreadSort>(list->object_at_row(0));
    // Puts the row in the state a swipe to the left leaves it in. It has then slid away already,
    // so its removal must not be animated a second time.
    list->table_view()->row_view_at(0)->action_view->row_action = row_action_type::left;
    write([&](transaction& tx) { archive_locally(tx, in_transaction(tx, first), false); });
    drain();
    ASSERT_EQ(recorder->answers.size(), 1u);
    EXPECT_FALSE(recorder->answers[0].should_animate);
}

}  // namespace
}  // namespace kova_test
