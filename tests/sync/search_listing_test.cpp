// The search listing against the fake: what a search sends to Gmail, how it
// pages, and what it leaves in the store.
#include <gtest/gtest.h>

#include <set>

#include "store/model/model.h"
#include "sync/folder_unroll.h"
#include "sync/message_download_operations.h"
#include "sync/multi_refresh_operation.h"
#include "sync/search_listing_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

// The tests read results from two sides: the fake's journal shows which requests were sent, and
// the search number stamped on stored threads shows what a search kept. Distinct numbers within a
// test keep its searches apart.
class SearchListingTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        register_search_listing();
        list_folders(carol);
    }

    // `count` one-message threads about `word`, a minute apart, the newest
    // at `newest`; their thread ids, newest first.
    std::vector<std::string> post_threads(const std::string& word, int count, std::int64_t newest,
                                          std::vector<std::string> labels = {"INBOX"}) {
        std::vector<std::string> out;
        // Index 0 is the newest, so a position in the result is also the position in a
        // newest-first listing. For three posts about "oboe", "oboe 0" is at `newest` and "oboe 2"
        // two minutes earlier.
        for (int i = 0; i < count; ++i)
            out.push_back(
                post(k_carol, word + " " + std::to_string(i), labels, newest - i * k_minute)
                    .thread);
        return out;
    }

    // A search refresh of the folder; the listing's rows, or the error.
    std::pair<std::optional<VKOMessageList>, std::optional<VKOError>> search(
        const std::shared_ptr<VKOFolder>& folder, const VKOSearchInfo& info) {
        // Takes the same route as a plain folder refresh, except that the search info is filled
        // in.
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            folder, std::nullopt, nullptr, info, false, false);
        run(op);
        // Stays empty if the operation leaves no results, which callers can tell from a listing
        // that ran and found no rows. With several results the last one's messages would win, but
        // a single folder is refreshed here.
        std::optional<VKOMessageList> rows;
        for (auto& r : op->result_as<std::vector<std::any>>().value_or(std::vector<std::any>{}))
            rows = std::any_cast<std::shared_ptr<VKORefreshFolderInfoResult>>(r)->messages;
        return {rows, op->error()};
    }

    // The users.threads.list requests since the journal was cleared.
    std::vector<fake_google::journal_entry> thread_lists() {
        // This is the listing's own path. Look-ups of single threads have "/threads/" followed by
        // an id, which is how thread_batches recognises them.
        return fake.journal().find("GET", "/gmail/v1/users/me/threads");
    }
    // The number of parts of each batch of thread look-ups, in order.
    std::vector<int> thread_batches() {
        std::vector<int> out;
        // Relies on the journal keeping the parts of a batch together and in order. Parts indexed
        // 0, 1, 0, 1, 0 come out as {2, 2, 1}.
        for (auto& e : fake.journal().entries()) {
            if (!e.batch_part || e.path.find("/threads/") == std::string::npos) continue;
            if (e.batch_index == 0) out.push_back(0);
            // The check covers a part whose batch did not begin with a counted look-up; there is
            // then no entry to add to.
            if (!out.empty()) ++out.back();
        }
        return out;
    }

    // The Gmail ids of the account's threads stamped with the search's number.
    std::set<std::string> stamped(std::int64_t index) {
        // A set, so comparisons ignore order. A thread stored without a Gmail id would appear as
        // an empty string and make an exact comparison fail.
        std::set<std::string> out;
        write([&](transaction& tx) {
            for (auto& t :
                 tx.fetch<VKOThread>(platform::entity::key("account") == existing_in(tx, carol) &&
                                     platform::entity::key("search_index") == index))
                out.insert(t->gmailThreadId().value_or(""));
        });
        return out;
    }

    // The page tokens Gmail hands out for a listing of q in pages of `size`.
    std::vector<std::string> page_tokens(const std::string& q, std::size_t size) {
        // Asks the account object directly rather than sending requests, and follows the tokens
        // until an empty one marks the last page. That empty token is kept too, so entry i - 1 is
        // the token that page i, counted from 0, has to send.
        return fake.with_state([&](fake_google::fake_state& s) {
            fake_google::list_request request;
            request.q = q;
            request.max_results = size;
            std::vector<std::string> out;
            do {
                request.page_token = s.account(k_carol).list_threads(request).next_page_token;
                out.push_back(request.page_token);
            } while (!request.page_token.empty());
            return out;
        });
    }
};

TEST_F(SearchListingTest, ASearchAsksGmailWithItsTextAloneAndPagesUpToItsBudget) {
    // Ten more matches than the budget of 200, so the search has to stop by itself while Gmail
    // still offers another page.
    auto found = post_threads("xylophone", 210, k_start);
    // These fall half a minute between the newest matches, so they would turn up among the first
    // results if the query were not applied.
    post_threads("lunch", 3, k_start - k_minute / 2);
    std::set<std::string> first_200(found.begin(), found.begin() + 200);
    // Searched from a label none of the matches carries: no label filter.
    auto starred = folder_of(carol, "STARRED");
    ASSERT_TRUE(starred);

    // Both kinds of search end at 200 threads by different routes: 4 pages of 50 for typed text,
    // 10 pages of 20 for a suggestion. The numbers 3 and 4 are the search indexes that stamped()
    // reads back.
    struct {
        VKOSearchInfo info;
        std::string q;
        std::size_t page_size, pages;
    } cases[] = {
        {VKOSearchInfo::typed("xylophone", 3, starred), "xylophone", 50, 4},
        {VKOSearchInfo::suggested("subject:xylophone", 4, starred), "subject:xylophone", 20, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        fake.journal().clear();
        auto [rows, error] = search(starred, c.info);
        ASSERT_FALSE(error) << error->localized_description();
        auto lists = thread_lists();
        ASSERT_EQ(lists.size(), c.pages);
        // The mailbox does not change between the search and this call, so listing the same query
        // at the same page size gives the tokens the client should have received.
        auto tokens = page_tokens(c.q, c.page_size);
        for (std::size_t i = 0; i < lists.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            EXPECT_EQ(lists[i].params("q"), std::vector<std::string>{c.q});
            EXPECT_TRUE(lists[i].params("labelIds").empty());
            EXPECT_EQ(lists[i].params("includeSpamTrash"), std::vector<std::string>{"false"});
            EXPECT_EQ(lists[i].params("maxResults"),
                      std::vector<std::string>{std::to_string(c.page_size)});
            if (i == 0) {
                EXPECT_TRUE(lists[i].params("pageToken").empty());
            } else {
                EXPECT_EQ(lists[i].params("pageToken"), std::vector<std::string>{tokens[i - 1]});
            }
        }
        // A whole page in one batch request.
        EXPECT_EQ(thread_batches(), std::vector<int>(c.pages, static_cast<int>(c.page_size)));
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 200u);
        // Checks which threads were kept as well as how many: the 200 newest are stamped, the ten
        // oldest are not.
        EXPECT_EQ(stamped(c.info.search_index), first_200);
    }
}

TEST_F(SearchListingTest, TheQueryReachesGmailAsTyped) {
    auto inbox = folder_of(carol, "INBOX");
    // Quotes, the characters that split or end a query string, and UTF-8.
    const std::string typed = "\"big deal\" & #launch café 1+1=2 100%";
    // The subject is a Q-encoded header word: =C3=A9 is é, =22 a quote, =3D an equals sign and an
    // underscore a space. It holds the typed words in another order, with the quoted phrase
    // intact.
    auto holding_every_word =
        post(k_carol, "=?UTF-8?Q?Caf=C3=A9_=22big_deal=22_&_#launch_1+1=3D2_100%?=", {"INBOX"},
             k_start)
            .thread;
    // Holds nothing but the quoted phrase. A query cut off at the & would match this thread as
    // well, and the stamped set below would then have two entries.
    post(k_carol, "Big deal", {"INBOX"}, k_start - k_minute);
    fake.journal().clear();
    auto [rows, error] = search(inbox, VKOSearchInfo::typed(typed, 9, inbox));
    ASSERT_FALSE(error);
    auto lists = thread_lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].params("q"), std::vector<std::string>{typed});
    EXPECT_EQ(stamped(9), std::set<std::string>{holding_every_word});
}

// Runs the page operation by itself, without the paging around it, so its settings can be given
// directly and one listing request is expected per case.
TEST_F(SearchListingTest, PagesFollowTheirSettings) {
    post_threads("oboe", 7, k_start);
    auto all_mail = folder_of(carol, "ALL MAIL");
    auto inbox = folder_of(carol, "INBOX");
    ASSERT_TRUE(all_mail);
    // k_start is in milliseconds while the query's before: term is in seconds, hence the division
    // by 1000 and the 180 below. Posts are a minute apart, so "oboe 3" lies exactly on the bound
    // and is left out; "oboe 4" to "oboe 6" give the 3 rows.
    const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(k_start)) -
                        std::chrono::minutes(3);
    auto before_seconds = std::to_string(k_start / 1000 - 180);

    // An empty q or label_ids means that the parameter must be absent from the request, not sent
    // empty.
    struct {
        std::string name;
        std::shared_ptr<VKOFolder> folder;
        std::optional<VKOSearchInfo> search;
        std::optional<std::chrono::system_clock::time_point> older_than;
        std::string q, max_results;
        std::vector<std::string> label_ids;
        std::vector<int> batches;
        std::size_t rows;
    } cases[] = {
        // Without a search: the folder's label (none for All Mail), the
        // page's size and bunches, and the history id moves forward.
        {"all mail", all_mail, std::nullopt, std::nullopt, "", "5", {}, {2, 2, 1}, 5},
        {"inbox", inbox, std::nullopt, std::nullopt, "", "5", {"INBOX"}, {2, 2, 1}, 5},
        {"search before",
         inbox,
         VKOSearchInfo::typed("oboe", 2),
         before,
         "oboe before:" + before_seconds,
         "50",
         {},
         {3},
         3},
        {"nothing found",
         inbox,
         VKOSearchInfo::typed("bassoon", 3),
         std::nullopt,
         "bassoon",
         "50",
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from 1 makes both outcomes visible: a plain listing raises the id to the newest
        // one it stored, a search leaves it at 1.
        write([&](transaction& tx) { existing_in(tx, c.folder)->set_gmailHistoryId(1); });
        fake.journal().clear();
        auto page = std::make_shared<VKOListThreadsMessagesOperation>();
        page->folder_shadow = shadow_of(c.folder);
        // Set for searches too, although no labelIds are expected from them: the operation itself
        // has to drop the label once there is a search.
        page->label_id = page->folder_shadow->gmail_label_id;
        page->search_info = c.search;
        page->olderThanDate = c.older_than;
        // With 7 threads posted, a plain page takes 5 and looks them up in bunches of 2, giving
        // {2, 2, 1}. A search ignores both settings: it asks for 50 and looks up its 3 matches in
        // one batch.
        page->max_gmail_fetch_results = 5;
        page->chunk_size = 2;
        run(page);
        ASSERT_FALSE(page->error()) << page->error()->localized_description();
        auto lists = thread_lists();
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].params("q"),
                  c.q.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.q});
        EXPECT_EQ(lists[0].params("labelIds"), c.label_ids);
        EXPECT_EQ(lists[0].params("maxResults"), std::vector<std::string>{c.max_results});
        EXPECT_EQ(thread_batches(), c.batches);
        auto rows = page->typed_result();
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.rows);
        // The expected history id is worked out from the returned rows, as the highest among their
        // messages, so no fixed number from the fake is needed.
        write([&](transaction& tx) {
            std::uint64_t newest = 0;
            for (auto& m : *rows)
                newest = std::max(newest, existing_in(tx, m)->historyId().value_or(0));
            auto stored = existing_in(tx, c.folder);
            EXPECT_EQ(stored->gmailHistoryId(), c.search ? 1u : newest);
            EXPECT_EQ(stored->lastUpdate().has_value(), !c.search);
            // The inbox serves several cases in turn. Without this reset the time left by the
            // plain inbox case would make the searches after it look as if they had set
            // lastUpdate.
            stored->set_lastUpdate(std::nullopt);
        });
    }
}

TEST_F(SearchListingTest, AFailedListingFailsTheSearchAndStoresNothing) {
    post_threads("oboe", 3, k_start);
    auto inbox = folder_of(carol, "INBOX");
    // The rule applies once, so a repeated listing request would succeed. The error therefore also
    // shows that a 400 is not retried.
    fake.failures().add(fake_google::failure_rule{
        .path_pattern = "/gmail/v1/users/me/threads", .status = 400, .times = 1});
    auto [rows, error] = search(inbox, VKOSearchInfo::typed("oboe", 5, inbox));
    ASSERT_TRUE(error);
    EXPECT_TRUE(stamped(5).empty());
    EXPECT_TRUE(thread_batches().empty());

    // No folder_shadow is set, and the operation must report that as missing_folder.
    auto page = std::make_shared<VKOListThreadsMessagesOperation>();
    run(page);
    ASSERT_TRUE(page->error());
    EXPECT_TRUE(page->error()->is(data_error::missing_folder));
}

TEST_F(SearchListingTest, AThreadGmailFailsToAnswerIsLeftOutAndTheRestStored) {
    auto found = post_threads("oboe", 4, k_start);
    auto inbox = folder_of(carol, "INBOX");
    // The batch_part scope fails this one look-up inside the batch; the other parts are answered
    // as usual and must still be stored.
    fake.failures().add(fake_google::failure_rule{.path_pattern = ".*/threads/" + found[1],
                                                  .status = 404,
                                                  .scope = fake_google::failure_scope::batch_part});
    auto [rows, error] = search(inbox, VKOSearchInfo::typed("oboe", 6, inbox));
    ASSERT_FALSE(error);
    EXPECT_EQ(stamped(6), (std::set<std::string>{found[0], found[2], found[3]}));
    EXPECT_EQ(logged_count("VKOGatherThreadsBunchOperation batch error"), 1u);

    // Threads without an id are not asked for; a bunch of none fails.
    fake.journal().clear();
    auto download = std::make_shared<VKODownloadThreadsOperation>();
    download->account_shadow = shadow_of(carol);
    // Two threads go in and one part is sent, as the second has no id to look up. That does not
    // make the download fail.
    download->gmail_threads = {{{"id", found[0]}}, {{"snippet", "no id"}}};
    run(download);
    ASSERT_FALSE(download->error());
    EXPECT_EQ(thread_batches(), std::vector<int>{1});
    auto idless = std::make_shared<VKODownloadThreadsOperation>();
    idless->account_shadow = shadow_of(carol);
    // With its one entry dropped there is nothing left to ask, which is reported as no_query
    // instead of passing as an empty success.
    idless->gmail_threads = {{{"snippet", "no id"}}};
    run(idless);
    ASSERT_TRUE(idless->error());
    EXPECT_TRUE(idless->error()->is(gmail_error::no_query));
}

TEST_F(SearchListingTest, ASearchOfMessagesStoresThemThroughThePipelineInOnePage) {
    auto found = post_threads("oboe", 3, k_start);
    auto inbox = folder_of(carol, "INBOX");
    auto info = VKOSearchInfo::typed("oboe", 8, inbox);
    // Switches the search from listing threads to listing messages. The limit of 2 is below the 3
    // matches, so one is left over and a second page would be possible.
    info.list_thread = false;
    info.max_result = 2;
    fake.journal().clear();
    auto [rows, error] = search(inbox, info);
    ASSERT_FALSE(error);
    auto lists = fake.journal().find("GET", "/gmail/v1/users/me/messages");
    ASSERT_EQ(lists.size(), 1u) << "a message listing gives the roller no next page";
    EXPECT_EQ(lists[0].params("q"), std::vector<std::string>{"oboe"});
    EXPECT_EQ(lists[0].params("maxResults"), std::vector<std::string>{"2"});
    EXPECT_TRUE(thread_lists().empty());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    // The search number ends up on the threads even though messages were listed. Each thread has
    // one message, so the two newest messages give found[0] and found[1].
    EXPECT_EQ(stamped(8), (std::set<std::string>{found[0], found[1]}));
}

}  // namespace
}  // namespace kova_test
