// The search controller and its operations on a store of their own: the
// numbering of searches, when a search runs, the clean of search marks and
// the saved searches. Searches run with a recording refresh in place of the
// Gmail listing.
#include <gtest/gtest.h>

#include <mutex>

#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "mainwindow/search/search_helper.h"
#include "mainwindow/search/search_operations.h"
#include "platform/entity/main_context.h"
#include "sync/refresh_info.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using platform::entity::key;

// Stands in for the Gmail listing: records what it was asked.
class recording_refresh : public VKOBaseOperation {
  public:
    // Keeps the info so that a test can read the folder, the flags and the search that were asked
    // for.
    explicit recording_refresh(std::shared_ptr<VKOMultipleRefreshInfo> info)
        : info(std::move(info)) {}
    // Finishes at once, with an empty result and no error, so the search around it can complete
    // without a network.
    void execute() override { finish({}, nullptr); }
    std::shared_ptr<VKOMultipleRefreshInfo> info;
};

class listener : public VKOSearchHelperEventProtocol {
  public:
    // Grows in step with `infos`. A null info, sent when searching ends, is stored as nullopt so
    // that the end of a period shows in the sequence.
    std::vector<std::optional<std::int64_t>> numbers;
    std::vector<std::shared_ptr<const VKOSearchInfo>> infos;
    void search_info_changed(const std::shared_ptr<const VKOSearchInfo>& info) override {
        infos.push_back(info);
        numbers.push_back(info ? std::optional(info->search_index) : std::nullopt);
    }
};

class SearchControllerTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // Set before the shared main context is first asked for; TearDown undoes the two in
        // reverse order.
        platform::entity::stack::set_default_stack(store_);
        write([&](transaction& tx) { make_account(tx, "a@example.com"); });
        auto ctx = platform::entity::main_context::shared();
        auto a =
            std::dynamic_pointer_cast<VKOAccount>(ctx->fetch_one(platform::entity::fetch_request{
                VKOAccount::entity_name, key("mail") == "a@example.com", {}}));
        work = folder(a, folder_type::generic);
        // Searches take their folder from the account manager's selection, so one must be selected
        // before the first text comes in.
        accounts->select_folder(work, false);
        helper = std::make_unique<VKOMacSearchHelper>(actions, accounts);
        helper->search_multi_delegate.add(heard);
        // Runs real search operations but swaps the listing inside them. Both closures capture the
        // fixture, which is why TearDown waits for the queues before it drops the helper.
        helper->make_search_operation = [this](std::shared_ptr<const VKOSearchInfo> info) {
            started.push_back(info);
            auto op = std::make_shared<VKOSearchOperation>();
            op->search_info = info;
            op->make_refresh = [this](std::shared_ptr<VKOMultipleRefreshInfo> r) {
                // The refresh is asked for from within the running operation, which need not be on
                // the test's thread.
                std::lock_guard lock(mutex);
                auto refresh = std::make_shared<recording_refresh>(r);
                refreshes.push_back(refresh);
                return refresh;
            };
            return op;
        };
    }
    void TearDown() override {
        // Operations still running would use the store and the fixture's vectors, so they finish
        // before anything is taken down.
        settle();
        helper.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }
    void settle() {
        actions->search_queue.wait_until_all_operations_finished();
        actions->search_clean_queue.wait_until_all_operations_finished();
    }
    // The searches started; each new one cancels those still running.
    std::vector<std::string> searched() {
        // Waiting first also means that `refreshes` can be read without the lock after this
        // returns.
        settle();
        std::vector<std::string> out;
        for (const auto& info : started)
            out.push_back(info->search_string.value_or("?") + "#" +
                          std::to_string(info->search_index));
        return out;
    }

    std::shared_ptr<VKOActionManager> actions = VKOActionManager::make();
    std::shared_ptr<VKOAccountManager> accounts = std::make_shared<VKOAccountManager>();
    std::shared_ptr<listener> heard = std::make_shared<listener>();
    std::unique_ptr<VKOMacSearchHelper> helper;
    std::shared_ptr<VKOFolder> work;
    std::mutex mutex;
    std::vector<std::shared_ptr<recording_refresh>> refreshes;
    // Filled when a search is created, so it also lists searches that a later one cancelled.
    // `refreshes` may hold fewer.
    std::vector<std::shared_ptr<const VKOSearchInfo>> started;
};

TEST_F(SearchControllerTest, SearchesAreNumberedPerPeriod) {
    // Outside a search period a text is ignored: no number is used up and the listener hears
    // nothing.
    helper->update_search_info("dropped", false);
    EXPECT_TRUE(heard->numbers.empty());
    // Opening a period takes number 1 with an empty text. It is announced but not run, so the
    // first typed text gets number 2.
    helper->start_searching();
    helper->update_search_info("ann", false);
    // Trimmed before it is stored, so it comes out as "bob" below.
    helper->update_search_info("  bob\t", false);
    helper->end_searching();
    helper->start_searching();
    helper->update_search_info("cid", false);
    using n = std::optional<std::int64_t>;
    // First period: 1 for the opening, 2 for ann, 3 for bob. Then nullopt for the end, and the
    // count starts again with 1 for the opening and 2 for cid.
    EXPECT_EQ(heard->numbers, (std::vector<n>{1, 2, 3, std::nullopt, 1, 2}));
    EXPECT_EQ(searched(), (std::vector<std::string>{"ann#2", "bob#3", "cid#2"}));
    // The last search was not replaced: it saved its text and refreshed.
    ASSERT_FALSE(refreshes.empty());
    const auto& info = *refreshes.back()->info;
    EXPECT_EQ(info.search_info->search_index, 2);
    EXPECT_EQ(info.search_info->search_string, "cid");
    // The folder selected in SetUp, not one named by the search text.
    EXPECT_EQ(info.folder, work);
    EXPECT_FALSE(info.resync);
    EXPECT_FALSE(info.load_more);
    EXPECT_EQ(heard->infos.front()->search_string, "");
    EXPECT_EQ(info.search_info->max_result, 50u);
}

TEST_F(SearchControllerTest, WhichTextsSearchAgain) {
    // Number 1 goes to the empty opening text, so the texts below start at 2.
    helper->start_searching();
    helper->update_search_info("bob", false);
    helper->update_search_info("bob ", false);  // unchanged once trimmed
    helper->update_search_info("in: Work", false);
    helper->update_search_info("in: Work ", false);  // stored as in:Work, so not the same
    helper->update_search_info("", false);           // a search that is not run
    // The second "bob " uses up no number. "in: Work " is trimmed to "in: Work", which differs
    // from the stored "in:Work", so it runs again as 4.
    EXPECT_EQ(searched(), (std::vector<std::string>{"bob#2", "in:Work#3", "in:Work#4"}));
    // The empty text is announced with number 5 but is absent from the searches run.
    EXPECT_EQ(heard->numbers.back(), 5);
    EXPECT_EQ(heard->infos.back()->search_string, "");
}

TEST_F(SearchControllerTest, ASuggestionSearchAsksBySubject) {
    helper->start_searching();
    helper->update_search_info("hello", true);
    const auto& info = *helper->current_search_info;
    EXPECT_TRUE(info.suggestion);
    // The typed text is turned into a subject query, and the limit is 20 results where an ordinary
    // search has 50.
    EXPECT_EQ(info.suggestion_search_string, "subject:hello");
    EXPECT_EQ(info.max_result, 20u);
    EXPECT_TRUE(info.list_thread);
}

TEST_F(SearchControllerTest, ASearchWithoutFolderOrInfoFails) {
    const std::pair<std::shared_ptr<VKOSearchInfo>, data_error> cases[] = {
        {nullptr, data_error::missing_search_info},
        {std::make_shared<VKOSearchInfo>(), data_error::missing_folder},
    };
    for (const auto& [info, expected] : cases) {
        auto op = std::make_shared<VKOSearchOperation>();
        op->search_info = info;
        run_operation(op);
        ASSERT_TRUE(op->error());
        EXPECT_TRUE(op->error()->is(expected));
    }
    // Neither an index nor wipe_all is set, so the clean refuses instead of guessing which threads
    // to remove.
    auto clean = std::make_shared<VKOCleanSearchDataOperation>();
    run_operation(clean);
    ASSERT_TRUE(clean->error());
    EXPECT_TRUE(clean->error()->is(data_error::missing_search_index));
}

TEST_F(SearchControllerTest, TheCleanKeepsWhatTheUserHasAndWhatWasStoredBefore) {
    write([&](transaction& tx) {
        auto a = tx.fetch_one<VKOAccount>(key("mail") == "a@example.com");
        // Stores one thread in all mail only, with the subject equal to its id. `index` is the
        // search that marked the thread; `online` is 1 if the search brought it in and 0 if it was
        // stored before.
        auto mark = [&](const char* thread, std::int64_t index, std::int64_t online) {
            auto m = add_message(tx, a, thread, at(), {folder_type::all_mail});
            m->set_subject(std::string(thread));
            m->thread()->set_search_index(index);
            m->thread()->set_search_online(online);
            return m->thread();
        };
        mark("before", 4, 0);
        mark("only-search", 4, 1);
        mark("other-search", 5, 1);
        auto drafted = mark("drafted", 4, 1);
        // The same thread id makes the draft join the marked thread, which the assertion below
        // confirms. A local draft is reason enough to keep the thread.
        auto draft = add_message<VKOLocalMessage>(tx, a, "drafted", at(1), {folder_type::draft});
        ASSERT_EQ(draft->thread(), drafted);
        auto acted = mark("acted", 4, 1);
        // A thread that an action still refers to must stay as well, or the action would lose what
        // it works on.
        tx.insert<VKOAction>()->add_action_threads(acted);
        for (int type : {1, 2, 3}) tx.insert<VKOSearchSuggestion>()->set_suggestion_type(type);
    });
    auto clean = std::make_shared<VKOCleanSearchDataOperation>();
    clean->search_index = 4;
    run_operation(clean);
    ASSERT_FALSE(clean->error());
    write([&](transaction& tx) {
        auto thread = [&](const char* id) {
            return tx.fetch_one<VKOThread>(key("gmailThreadId") == std::string(id));
        };
        EXPECT_FALSE(thread("only-search"));
        // The message goes with its thread. It can be found by subject because mark() used the
        // thread id for it.
        EXPECT_EQ(tx.count<VKOMessage>(key("subject") == std::string("only-search")), 0);
        for (const char* kept : {"before", "drafted", "acted"}) {
            auto t = thread(kept);
            ASSERT_TRUE(t) << kept;
            // Threads that stay lose both marks, so a later clean does not take them for results
            // of a search.
            EXPECT_EQ(t->search_index(), 0) << kept;
            EXPECT_EQ(t->search_online(), 0) << kept;
        }
        // A clean touches only its own index; search 5 may still be showing.
        EXPECT_EQ(thread("other-search")->search_index(), 5);
        auto left = tx.fetch<VKOSearchSuggestion>();
        ASSERT_EQ(left.size(), 1u);
        // Of the types 1, 2 and 3 only type 2 outlives the clean.
        EXPECT_EQ(left[0]->suggestion_type(), 2);
    });
    // Removed: 2 suggestions and 1 thread; reset: 3 threads.
    EXPECT_EQ(clean->result_as<std::int64_t>(), 6);

    auto wipe = std::make_shared<VKOCleanSearchDataOperation>();
    // No thread carries -1, so what goes here goes because of wipe_all. "other-search", marked 5,
    // was left by the first clean.
    wipe->search_index = -1;
    wipe->wipe_all = true;
    run_operation(wipe);
    write([&](transaction& tx) {
        EXPECT_FALSE(tx.fetch_one<VKOThread>(key("gmailThreadId") == std::string("other-search")));
        EXPECT_EQ(tx.count<VKOThread>(key("search_index") != 0), 0);
    });
}

TEST_F(SearchControllerTest, TwoCleansInARowBothRun) {
    write([&](transaction& tx) {
        auto a = tx.fetch_one<VKOAccount>(key("mail") == "a@example.com");
        // One thread for each clean, both brought in by a search alone, so each clean has exactly
        // one to remove.
        for (auto [id, index] : {std::pair{"x", 2}, std::pair{"y", 3}}) {
            auto m = add_message(tx, a, id, at(), {folder_type::all_mail});
            m->thread()->set_search_index(index);
            m->thread()->set_search_online(1);
        }
    });
    helper->clean_search(2, false);
    // A new search cancels the one before it, but a clean must not: if the first were dropped,
    // thread "x" would remain and the count below would be 1.
    helper->clean_search(3, false);
    settle();
    write([&](transaction& tx) { EXPECT_EQ(tx.count<VKOThread>(), 0); });
}

TEST_F(SearchControllerTest, SavedSearchesAreLowerCasedAndTheNewestTenStay) {
    const auto now = std::chrono::system_clock::now();
    write([&](transaction& tx) {
        // The first rows stored are the newest: a trim that keeps the first
        // ten fetched would drop the wrong ones.
        for (int k = 0; k < 10; ++k) {
            auto row = tx.insert<VKOSavedSearch>();
            row->set_search("old " + std::to_string(k));
            // "old 0" is one hour old and "old 9" ten hours, so the highest number is the first to
            // be trimmed.
            row->set_date(now - std::chrono::hours(1 + k));
        }
    });
    // The first text makes eleven rows and pushes out "old 9". The second is the same once
    // lower-cased and adds no row. The third pushes out "old 8", which leaves two new rows and
    // "old 0" to "old 7".
    for (const char* text : {"Hello World", "hello world", "NEWEST"}) {
        auto info = std::make_shared<VKOSearchInfo>();
        info->search_string = text;
        auto save = std::make_shared<VKOCreateSavedSearchDataOperation>();
        save->search_info = info;
        run_operation(save);
        ASSERT_FALSE(save->error());
    }
    write([&](transaction& tx) {
        // Sorted by date, newest first.
        auto rows = tx.fetch<VKOSavedSearch>({}, {{"date", false}});
        ASSERT_EQ(rows.size(), 10u);
        EXPECT_EQ(rows[0]->search(), "newest");
        EXPECT_EQ(rows[1]->search(), "hello world");
        EXPECT_EQ(rows.back()->search(), "old 7");
    });
    // An info without a text is accepted without an error.
    auto empty = std::make_shared<VKOCreateSavedSearchDataOperation>();
    empty->search_info = std::make_shared<VKOSearchInfo>();
    run_operation(empty);
    EXPECT_FALSE(empty->error());
}

}  // namespace
}  // namespace kova_test
