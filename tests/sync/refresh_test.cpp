// The refresh road against the fake: requests unrolled into folders, folders
// refreshed one after another, one refresh per folder at a time, and the
// steps of a folder's refresh.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "sync/folder_dates_operations.h"
#include "sync/folder_unroll.h"
#include "sync/multi_refresh_operation.h"
#include "sync/refresh_folder_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using fake_google::failure_rule;
using namespace std::chrono_literals;

// Replaces the thread-list sync by a step that notes what it was given, so that order and number
// of refreshes can be read from the events. With hold set, a step stays unfinished and its folder
// stays busy until the test ends it. The steps run beside the test's own thread, which is why the
// shared fields are touched under the mutex.
class RefreshTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        write([&](transaction& tx) {
            // Both accounts get the same two folder paths, so a folder can be told apart only by
            // path and account together.
            for (auto& account : {existing_in(tx, ann), existing_in(tx, carol)}) {
                make_folder(tx, account, folder_type::inbox, "INBOX");
                make_folder(tx, account, folder_type::starred, "STARRED");
            }
            ann_inbox = folder(existing_in(tx, ann), folder_type::inbox);
            carol_inbox = folder(existing_in(tx, carol), folder_type::inbox);
        });
        // The listing records what it was given and, unless a test holds it
        // open, ends with no messages.
        VKORefreshListingFactory::set_thread_list_sync([this](const VKORefreshInfo& request) {
            // A new step is made for each request. The folder's shadow is read when the body runs,
            // not here, so that it shows what earlier steps of the refresh wrote into it.
            auto step = std::make_shared<Step>();
            auto folder = request.refresh_info_folder;
            step->body = [this, folder](Step& self) {
                {
                    std::lock_guard lock(mutex);
                    events.push_back("list " + folder->account_shadow->mail);
                    newest_seen = folder->max_message_date;
                    if (hold) {
                        // Returning without finishing is what keeps the refresh open. The pointer
                        // kept here is the test's only way to end it later.
                        held.push_back(std::static_pointer_cast<Step>(self.shared_from_this()));
                        return;
                    }
                }
                // Not under the lock: finishing may end the test, and the
                // fixture's mutex with it.
                self.finish(VKOMessageList{}, nullptr);
            };
            return step;
        });
    }

    // Only builds the operation; nothing starts until a test runs it or adds it to a queue. The
    // defaults stand for an ordinary refresh, neither a search, nor a load-more, nor a resync.
    std::shared_ptr<VKOMultiRefreshFolderOperation> refresh_op(
        std::shared_ptr<VKOFolder> folder, std::optional<folder_type> type = std::nullopt,
        std::optional<VKOSearchInfo> search = std::nullopt, bool load_more = false,
        bool resync = false) {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            std::move(folder), type, nullptr, std::move(search), load_more, resync);
        return op;
    }

    // The multi refresh returns one std::any per folder. An operation without a result gives an
    // empty list here, while an element of another type makes any_cast throw and fails the test.
    static std::vector<std::shared_ptr<VKORefreshFolderInfoResult>> results(
        const VKOBaseOperation& op) {
        std::vector<std::shared_ptr<VKORefreshFolderInfoResult>> out;
        for (auto& r : op.result_as<std::vector<std::any>>().value_or(std::vector<std::any>{}))
            out.push_back(std::any_cast<std::shared_ptr<VKORefreshFolderInfoResult>>(r));
        return out;
    }

    // The keys of the refreshing-folders table, read on its queue.
    std::vector<std::string> busy_keys() {
        // The promise is shared with the block because the block runs on the table's own queue.
        // The keys are copied there, and the caller blocks until the copy is set, so the table is
        // never read from the test's thread.
        auto keys = std::make_shared<std::promise<std::vector<std::string>>>();
        VKORefreshSingleFolderShadowOperation::refreshing_folders().perform([keys](auto* table) {
            std::vector<std::string> out;
            for (auto& [k, v] : *table) out.push_back(k);
            keys->set_value(out);
        });
        return keys->get_future().get();
    }

    std::vector<std::string> events_now() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t held_count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    void release_held() {
        std::vector<std::shared_ptr<Step>> open;
        {
            std::lock_guard lock(mutex);
            // The steps are taken out under the lock but finished after it is released, because
            // finishing one can start the next listing, whose body takes the same mutex. Hold is
            // switched off in the same locked block, so a refresh that was waiting then lists and
            // ends by itself.
            open.swap(held);
            hold = false;
        }
        for (auto& step : open) step->finish(VKOMessageList{}, nullptr);
    }

    std::shared_ptr<VKOFolder> ann_inbox, carol_inbox;
    std::mutex mutex;
    std::vector<std::string> events;
    // Read by the listing when its body runs, so it must be set before the refresh is started.
    bool hold = false;
    std::vector<std::shared_ptr<Step>> held;
    // Overwritten by each listing, so it holds the newest date that the latest one was given.
    std::optional<platform::entity::date> newest_seen;
};

TEST_F(RefreshTest, InboxOfTwoAccountsRefreshesInAccountOrder) {
    // No folder is named, only a type, so the request has to find the inbox of each account
    // itself.
    auto op = refresh_op(nullptr, folder_type::inbox);
    run(op);
    ASSERT_FALSE(op->error()) << op->error()->localized_description();
    auto list = results(*op);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->folder_shadow->account_shadow->mail, "ann@example.com");
    EXPECT_EQ(list[1]->folder_shadow->account_shadow->mail, "carol@example.net");
    // An empty list is what the recording step answered. It differs from no list at all, which
    // marks a folder that was not listed.
    EXPECT_EQ(list[0]->messages, VKOMessageList{});
    // Each folder's counters, then its listing, before the next folder starts.
    auto gets = requests("GET", "/labels/INBOX");
    ASSERT_EQ(gets.size(), 2u);
    auto token_of = [](const fake_google::journal_entry& e) { return e.header("Authorization"); };
    // Both requests have the same path, so only the differing authorization shows that each
    // account asked for its own counters.
    EXPECT_NE(token_of(gets[0]), token_of(gets[1]));
    EXPECT_EQ(events_now(),
              (std::vector<std::string>{"list ann@example.com", "list carol@example.net"}));
    EXPECT_EQ(logged_count("VKOListSyncSingleFolderShadowOperation INBOX "), 2u);
    EXPECT_TRUE(busy_keys().empty());
}

TEST_F(RefreshTest, AFailingFirstFolderDoesNotStopTheSecond) {
    // The rule works once, so it hits the first counters request, which is ann's by account order,
    // and carol's goes through.
    fake.failures().add(failure_rule{
        .method = "GET", .path_pattern = ".*/labels/INBOX", .status = 404, .times = 1});
    auto op = refresh_op(nullptr, folder_type::inbox);
    run(op);
    ASSERT_TRUE(op->error()) << "the folder's error reaches the whole refresh";
    // Carol's folder succeeded, but the whole refresh still ends without a result once one of its
    // folders has failed.
    EXPECT_FALSE(op->result().has_value());
    // Ann's listing is missing: a folder whose counters fail does not go on to its listing.
    EXPECT_EQ(events_now(), std::vector<std::string>{"list carol@example.net"});
    EXPECT_EQ(logged_count("VKOListSyncSingleFolderShadowOperation INBOX "), 1u);
    EXPECT_TRUE(busy_keys().empty());
}

TEST_F(RefreshTest, RequestsUnrollToTheirFolders) {
    std::shared_ptr<VKOFolder> unified;
    // An account of type "all" owns the unified folder. It has no mail of its own, so refreshing
    // its starred folder must reach the starred folders of ann and carol.
    write([&](transaction& tx) {
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(raw_value(account_type::all));
        all->set_accountState(raw_value(account_state::enabled));
        unified = make_folder(tx, all, folder_type::starred, "Starred");
    });
    struct row {
        const char* name;
        std::shared_ptr<VKOMultiRefreshFolderOperation> op;
        std::vector<std::string> listed;
    };
    VKOSearchInfo search_in_inbox;
    search_in_inbox.folder = ann_inbox;
    // The third row names ann's inbox and the starred type, and both accounts are listed, so the
    // folder is left out of account. A type without folders and an empty request are no errors:
    // they end with no listing and an empty result.
    std::vector<row> rows = {
        {"one folder", refresh_op(ann_inbox), {"list ann@example.com"}},
        {"unified folder", refresh_op(unified), {"list ann@example.com", "list carol@example.net"}},
        {"a type wins over a folder",
         refresh_op(ann_inbox, folder_type::starred),
         {"list ann@example.com", "list carol@example.net"}},
        {"a type nobody has", refresh_op(nullptr, folder_type::trash), {}},
        {"nothing", refresh_op(nullptr), {}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard lock(mutex);
            // The rows share one list of events, so it is emptied before each run.
            events.clear();
        }
        run(r.op);
        EXPECT_FALSE(r.op->error());
        EXPECT_EQ(events_now(), r.listed);
        EXPECT_EQ(results(*r.op).size(), r.listed.size());
    }
    // Here the request object itself is absent, unlike the row with an empty request. That is an
    // error, and it must come up before any child is made.
    auto missing = std::make_shared<VKOMultiRefreshFolderOperation>();
    run(missing);
    ASSERT_TRUE(missing->error());
    EXPECT_TRUE(missing->error()->is(data_error::missing_multiple_refresh_info));
    EXPECT_TRUE(missing->children_ops().empty());
}

TEST_F(RefreshTest, ABusyFolderIsRefreshedOnceMoreAfterwardsAndItsKeyIsFreedAtEveryEnd) {
    // The key is the folder's path followed by the account's address, so the inboxes of two
    // accounts do not block each other.
    const std::string key = "INBOX ann@example.com";
    enum class ending { success, failure, cancel };
    for (auto how : {ending::success, ending::failure, ending::cancel}) {
        SCOPED_TRACE(static_cast<int>(how));
        {
            std::lock_guard lock(mutex);
            // Set again in each round, because both ways of releasing the held steps switch it
            // off.
            hold = true;
            events.clear();
        }
        auto first = refresh_op(ann_inbox);
        queue.add_operation(first);
        // Once a step is held the first refresh is surely inside its listing, so the key must be
        // in the table by now.
        ASSERT_TRUE(run_until([&] { return held_count() == 1; }));
        EXPECT_EQ(busy_keys(), std::vector<std::string>{key});

        // A request while the folder is refreshed (a change reported
        // meanwhile) waits for that refresh and runs after it.
        auto waiting_before = logged_count("refresh_after " + key);
        auto second = refresh_op(ann_inbox);
        queue.add_operation(second);
        // The test goes on only when the second request has been noted as waiting. Without this
        // the third could arrive first and take the waiting place, and the roles would be swapped.
        ASSERT_TRUE(
            run_until([&] { return logged_count("refresh_after " + key) == waiting_before + 1; }));

        // Further requests meanwhile add nothing: they end at once.
        auto avoided_before = logged_count("avoid_refresh " + key);
        // One refresh is running and one is waiting, and the waiting one will pick up any change
        // reported by now, so a third would add nothing.
        auto third = refresh_op(ann_inbox);
        run(third);
        ASSERT_FALSE(third->error());
        auto skipped = results(*third);
        ASSERT_EQ(skipped.size(), 1u);
        // A request that was turned away still gives a result for its folder, but with no message
        // list in it, so a caller can tell it from a refresh that found nothing.
        EXPECT_FALSE(skipped[0]->messages.has_value());
        EXPECT_EQ(logged_count("avoid_refresh " + key), avoided_before + 1);

        // A search of the same folder does not wait for the table.
        VKOSearchInfo search;
        search.search_string = "kickoff";
        auto searching = refresh_op(ann_inbox, std::nullopt, search);
        // This returns while the first refresh still holds the key, which proves that the search
        // did not queue up behind it. The key stays in the table afterwards, so the search does
        // not free what it did not take.
        run(searching);
        EXPECT_FALSE(searching->error());
        EXPECT_EQ(busy_keys(), std::vector<std::string>{key});
        EXPECT_EQ(events_now(), std::vector<std::string>{"list ann@example.com"})
            << "the waiting request lists nothing before the first ends";
        EXPECT_FALSE(second->is_finished());

        switch (how) {
            case ending::success: {
                // The same path in another account is another folder: it
                // refreshes beside the held one.
                auto other = refresh_op(carol_inbox);
                queue.add_operation(other);
                // Two held steps at the same moment show that carol's inbox runs beside ann's.
                ASSERT_TRUE(run_until([&] { return held_count() == 2; }));
                EXPECT_EQ(busy_keys().size(), 2u);
                // Ends both held steps. The waiting refresh of ann then lists with hold off, and
                // so it ends without further help.
                release_held();
                ASSERT_TRUE(run_until([&] { return other->is_finished(); }));
                EXPECT_FALSE(other->error());
                {
                    std::lock_guard lock(mutex);
                    // Carol's entry is taken out so that the check after the switch can be the
                    // same for all three endings.
                    events.erase(
                        std::remove(events.begin(), events.end(), "list carol@example.net"),
                        events.end());
                }
            } break;
            // The same exchange as in release_held, but the step ends with an error. Hold must be
            // off before it is finished, or the listing of the waiting refresh would be held as
            // well and the second request would never end.
            case ending::failure: {
                std::vector<std::shared_ptr<Step>> open;
                {
                    std::lock_guard lock(mutex);
                    open.swap(held);
                    hold = false;
                }
                open[0]->finish({},
                                std::make_exception_ptr(VKOError(gmail_error::missing_response)));
                break;
            }
            case ending::cancel:
                // Cancelled while its listing is still open. The held step is ended only
                // afterwards, so it finishes inside a refresh that is already cancelled.
                first->cancel();
                release_held();
                break;
        }
        ASSERT_TRUE(run_until([&] { return first->is_finished(); }));
        // Only the failed listing leaves an error; a cancelled refresh ends without one.
        EXPECT_EQ(first->error().has_value(), how == ending::failure);
        ASSERT_TRUE(run_until([&] { return second->is_finished(); }));
        // The waiting request must not inherit the first one's failure or cancellation: it runs
        // its own listing in all three cases.
        EXPECT_FALSE(second->error());
        EXPECT_TRUE(busy_keys().empty());
        EXPECT_EQ(events_now(),
                  (std::vector<std::string>{"list ann@example.com", "list ann@example.com"}))
            << "one more refresh; the turned-away request and the search listed nothing";
    }
}

TEST_F(RefreshTest, AWaitingRequestThatIsCancelledLeavesNoRefreshBehind) {
    const std::string key = "INBOX ann@example.com";
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    auto first = refresh_op(ann_inbox);
    queue.add_operation(first);
    ASSERT_TRUE(run_until([&] { return held_count() == 1; }));
    auto second = refresh_op(ann_inbox);
    queue.add_operation(second);
    ASSERT_TRUE(run_until([&] { return logged_count("refresh_after " + key) == 1; }));
    second->cancel();
    // The cancelled request ends while the first is still held, so it does not have to wait for
    // its turn to go away.
    ASSERT_TRUE(run_until([&] { return second->is_finished(); }));

    // With the waiting request gone, the next one waits in its place.
    auto third = refresh_op(ann_inbox);
    queue.add_operation(third);
    // A second "refresh_after" line means that the third was accepted as the waiting one. Had the
    // cancelled request kept its place, the third would have been turned away.
    ASSERT_TRUE(run_until([&] { return logged_count("refresh_after " + key) == 2; }));
    release_held();
    ASSERT_TRUE(run_until([&] { return first->is_finished() && third->is_finished(); }));
    EXPECT_TRUE(busy_keys().empty());
    // Two listings for three requests: the first and the third. The cancelled second one never got
    // to its listing.
    EXPECT_EQ(events_now(),
              (std::vector<std::string>{"list ann@example.com", "list ann@example.com"}));
}

TEST_F(RefreshTest, EachRefreshStartsWithTheFolderCounters) {
    auto unread = [&] {
        // Starts at -1, which no message count can be, so a value that was never read would not
        // pass for a counter.
        std::int64_t out = -1;
        write([&](transaction& tx) { out = existing_in(tx, ann_inbox)->gmailMessagesUnread(); });
        return out;
    };
    run(refresh_op(ann_inbox));
    EXPECT_EQ(unread(), 2);
    // Read elsewhere: the next refresh brings the new counter.
    fake.with_state([](fake_google::fake_state& s) {
        auto& box = s.account("ann@example.com");
        fake_google::list_request inbox;
        // The request filters by the UNREAD label alone, so it finds unread messages whatever
        // folder they are in. The label is then removed from those found.
        inbox.label_ids = {"UNREAD"};
        for (const auto* m : box.list_messages(inbox).items)
            box.modify_message(m->id, {}, {"UNREAD"});
        return 0;
    });
    // The change was made in the fake only and the stored counter still says 2, so 0 can come only
    // from a new request for the counters.
    run(refresh_op(ann_inbox));
    EXPECT_EQ(unread(), 0);
}

TEST_F(RefreshTest, StepsFollowTheRequest) {
    std::vector<std::string> searched;
    VKORefreshListingFactory::set_search_listing([&](const VKORefreshInfo& request) {
        // The step answers with a string on purpose. The refresh has to accept a listing result
        // that is not a message list and must not fail on the cast.
        auto step = std::make_shared<Step>(std::string("not messages"));
        searched.push_back(request.search_info->search_string.value_or(""));
        return step;
    });
    auto gets = [&] { return requests("GET", "/labels/INBOX").size(); };

    // The last argument asks for a load-more: it goes straight to the listing, which the one event
    // shows.
    auto more = refresh_op(ann_inbox, std::nullopt, std::nullopt, true);
    run(more);
    ASSERT_FALSE(more->error());
    EXPECT_EQ(gets(), 0u) << "load-more fetches no counters";
    EXPECT_EQ(events_now().size(), 1u);

    VKOSearchInfo search;
    search.search_string = "plans";
    // A search combined with a resync. The counters are fetched this time, so the number of
    // requests goes from 0 to 1.
    auto op = refresh_op(ann_inbox, std::nullopt, search, false, true);
    run(op);
    ASSERT_FALSE(op->error());
    EXPECT_EQ(gets(), 1u);
    EXPECT_EQ(searched, std::vector<std::string>{"plans"});
    // The single event is the one left by the load-more run above.
    EXPECT_EQ(events_now().size(), 1u) << "a search does not run the thread-list sync";
    auto list = results(*op);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0]->messages.has_value()) << "a listing result of another kind";
    // The run asked for a resync, after which the folder's stored history id is expected to be 0.
    write([&](transaction& tx) { EXPECT_EQ(existing_in(tx, ann_inbox)->gmailHistoryId(), 0u); });
}

TEST_F(RefreshTest, DateBoundsFollowTheIndexAndTheCounters) {
    std::shared_ptr<VKOFolder> starred;
    write([&](transaction& tx) {
        auto account = existing_in(tx, ann);
        starred = folder(account, folder_type::starred);
        starred->set_gmailMessagesTotal(3);
        // An old bound far below the messages' dates. It must be replaced by the true oldest date,
        // 2, which shows that the bound is not merely kept when it is lower.
        starred->set_min_message_date(at(-100));
        add_message(tx, account, "t1", at(2), {folder_type::starred});
        add_message(tx, account, "t2", at(50), {folder_type::starred});
        add_message(tx, account, "t3", at(26), {folder_type::starred, folder_type::inbox});
    });
    // Runs the operation on a fresh shadow of the folder, so that no bounds are carried over from
    // an earlier call. The result is a pair with the newest date first, and the same two dates
    // must also be in the shadow, since that is where the next step reads them.
    auto bounds = [&](std::shared_ptr<VKOFolder> f) {
        auto op = std::make_shared<VKOListMaxMinMessageDateFolderDataOperation>();
        write([&](transaction& tx) {
            op->folder_shadow = std::make_shared<VKOFolderShadow>(existing_in(tx, f));
        });
        run(op);
        EXPECT_FALSE(op->error());
        EXPECT_EQ(op->folder_shadow->max_message_date, op->typed_result()->first);
        EXPECT_EQ(op->folder_shadow->min_message_date, op->typed_result()->second);
        return op->typed_result().value_or(VKODateBounds{});
    };
    // The dates were added as 2, 50, 26, so neither the first nor the last one added is the
    // newest.
    EXPECT_EQ(bounds(starred), (VKODateBounds{at(50), at(2)}));

    write([&](transaction& tx) {
        auto row = existing_in(tx, ann_inbox);
        // The counter says the folder holds a message while its index rows are removed, as when
        // nothing has been loaded yet. The oldest date of -5 has to survive this state.
        row->set_gmailMessagesTotal(1);
        for (auto& m : row->messages()) m->remove_folders(row);
        for (auto& r : row->sort_threads()) tx.remove(r);
        row->set_min_message_date(at(-5));
    });
    EXPECT_EQ(bounds(ann_inbox), (VKODateBounds{std::nullopt, at(-5)}))
        << "no index rows: no newest date, the oldest stays";

    // Total 0 outweighs the index: the rows of the three starred messages are still there, yet
    // both bounds come out empty.
    write([&](transaction& tx) { existing_in(tx, starred)->set_gmailMessagesTotal(0); });
    EXPECT_EQ(bounds(starred), (VKODateBounds{}));

    // In a refresh, the listing sees the bounds the step before it wrote.
    write([&](transaction& tx) { existing_in(tx, starred)->set_gmailMessagesTotal(3); });
    // A load-more is used because it fetches no counters. An ordinary refresh would ask the fake
    // for them and could overwrite the total of 3 set just above.
    auto op = refresh_op(starred, std::nullopt, std::nullopt, true);
    run(op);
    EXPECT_EQ(newest_seen, at(50));
}

TEST_F(RefreshTest, HistoryIdOnlyMovesForward) {
    struct row {
        std::optional<std::uint64_t> stored;
        std::optional<std::uint64_t> largest_message;
        std::optional<std::uint64_t> expected;
    };
    // A lower id from a message leaves 5000 alone and a higher one moves it to 6000. With nothing
    // stored, 7 is taken as it is, and with nothing on either side the value stays empty instead
    // of becoming 0.
    for (auto r : {row{5000, 4000, 5000}, row{5000, 6000, 6000},
                   row{std::nullopt, std::nullopt, std::nullopt}, row{std::nullopt, 7, 7}}) {
        std::shared_ptr<VKOFolder> f;
        write([&](transaction& tx) {
            auto account = existing_in(tx, ann);
            // A new folder is made for each row and gets a single message, so the largest id in it
            // is exactly the one the row names.
            f = make_folder(tx, account, folder_type::generic, "H");
            f->set_gmailHistoryId(r.stored);
            auto m = tx.insert<VKOMessage>();
            m->set_account(account);
            m->add_folders(f);
            m->set_historyId(r.largest_message);
        });
        auto op = std::make_shared<VKOListHistoryMessageFolderDataOperation>();
        write([&](transaction& tx) {
            op->folder_shadow = std::make_shared<VKOFolderShadow>(existing_in(tx, f));
        });
        run(op);
        EXPECT_FALSE(op->error());
        write(
            [&](transaction& tx) { EXPECT_EQ(existing_in(tx, f)->gmailHistoryId(), r.expected); });
    }
}

}  // namespace
}  // namespace kova_test
