// The request operations against the loopback fake: service pairs per
// account, paging inputs, batches of changes, cancellation.
#include <gtest/gtest.h>

#include <future>

#include "Core/error/errors.h"
#include "google/change_request_operations.h"
#include "google/gmail_utility.h"
#include "google/list_request_operations.h"
#include "google/query_service_operation.h"
#include "platform/google/authorization_archive.h"
#include "platform/google/gmail_queries.h"
#include "platform/google/oauth_session.h"
#include "platform/net/http_session.h"
#include "platform/net/http_types.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/shadow/account_shadow.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"
#include "tests/support/test_env.h"

using namespace std::chrono_literals;
using platform::entity::transaction;

namespace {

// Changes only the mode, so the inherited fetch builds the calendar pair where the plain fetcher
// would build the gmail one.
class CalendarFetcher : public VKOServiceFetcherGmailOperation {
  public:
    query_service_mode required_service_mode() const override {
        return query_service_mode::service_calendar;
    }
};

// Throws where a query should be built, which is how an operation says that it has nothing to
// send.
class SkippingQuery : public VKOQueryServiceConnGmailOperation {
  public:
    platform::rest_query_ptr build_query() override {
        throw VKOError(gmail_error::skip_execute_query);
    }
};

// Gives each test its own fake server, store and queue, with one signed-in account and one alias.
// A test follows one path: snapshot() turns a stored row into a shadow, op_for() attaches it to a
// new operation, run() queues the operation and waits, and then the operation's result and the
// fake's journal are compared with what was expected.
class GoogleOperations : public testing::Test {
  protected:
    void SetUp() override {
        fake.seed(fake_google::default_fixtures());
        fake.start();
        // The last argument makes setenv overwrite. The environment outlives a test, so without it
        // the settings of an earlier fake in the same process would stay in force.
        for (const auto& [name, value] : fake.settings()) setenv(name.c_str(), value.c_str(), 1);
        VKOGmailUtility::apply_gmail_defaults();
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(kova_test::test_root() / "Kova.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        // The alias row gets no token data of its own. A request for the alias can therefore
        // succeed only through the account it is linked to here.
        store->perform_write_and_wait([&](transaction& tx) {
            auto ann = tx.insert<VKOAccount>();
            ann->set_mail("ann@example.com");
            ann->set_tokenData(token_data("ann@example.com"));
            auto alias = tx.insert<VKOAlias>();
            alias->set_mail("ann@work.example.net");
            alias->set_alias(1);
            alias->set_account(ann);
        });
    }

    // Archives a grant in the form the account row stores. The access token comes from the fake
    // and has an hour left. No refresh token is set, so a session made from this data has nothing
    // to renew itself with.
    platform::entity::blob token_data(const std::string& mail) {
        platform::google::AuthorizationState state;
        state.access_token = fake.issue_token(mail);
        state.access_token_expiration = std::chrono::system_clock::now() + 1h;
        state.user_email = mail;
        auto bytes = platform::google::archive_authorization(state);
        return platform::entity::blob(bytes.begin(), bytes.end());
    }

    // Returns a new shadow object on every call, made from the row as it is stored now, or null if
    // no account has this address. Two snapshots of one account share no shadow, which the tests
    // about shared pairs depend on.
    std::shared_ptr<VKOAccountShadow> snapshot(const std::string& mail) {
        std::shared_ptr<VKOAccountShadow> out;
        store->perform_write_and_wait([&](transaction& tx) {
            for (const auto& row : tx.fetch<VKOAccount>())
                if (row->mail() == mail) out = std::make_shared<VKOAccountShadow>(row);
        });
        return out;
    }

    // Changes the stored row and touches no shadow, so the tests take a new snapshot afterwards.
    // An address without a row changes nothing.
    void set_token(const std::string& mail, const platform::entity::blob& data) {
        store->perform_write_and_wait([&](transaction& tx) {
            for (const auto& row : tx.fetch<VKOAccount>())
                if (row->mail() == mail) row->set_tokenData(data);
        });
    }

    // Waits until the operations have ended, so a test can read their results on the next line.
    // Operations passed in one call may run at the same time; where the order matters, the tests
    // use separate calls.
    template <class... Ops>
    void run(const std::shared_ptr<Ops>&... ops) {
        queue.add_operations({ops...}, true);
    }

    // An operation without a result gives null here, so a test can assert on the pair itself,
    // whether the operation failed or succeeded.
    static std::shared_ptr<VKOGoogleServiceFetcher> pair_of(
        const VKOServiceFetcherGmailOperation& op) {
        return op.typed_result().value_or(nullptr);
    }

    // The operation is not queued yet, which leaves the test room to set its inputs before run().
    // A null shadow is passed on as it is.
    template <class Op>
    std::shared_ptr<Op> op_for(const std::shared_ptr<VKOAccountShadow>& shadow) {
        auto op = std::make_shared<Op>();
        op->account_shadow = shadow;
        return op;
    }

    // Members are destroyed in reverse order: first the queue, then the store, and last the server
    // that the queue's operations talk to.
    fake_google::fake_server fake;
    std::shared_ptr<platform::entity::stack> store;
    // Without a limit, the operations of one run() can overlap, so the tests also cover two
    // requests asking for the same pair at once.
    platform::operation_queue queue{"test", platform::operation_queue::unlimited};
};

}  // namespace

// The three operations hold separate shadows, so a pair common to a and b cannot have come from
// the shadow. Pairs are compared by pointer: equal means the very same object.
TEST_F(GoogleOperations, ColdSnapshotsOfOneAccountShareOnePairPerService) {
    auto a = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    auto b = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    auto c = op_for<CalendarFetcher>(snapshot("ann@example.com"));
    run(a, b, c);
    ASSERT_TRUE(pair_of(*a)) << (a->error() ? a->error()->localized_description() : "");
    EXPECT_EQ(pair_of(*a), pair_of(*b));
    ASSERT_TRUE(pair_of(*c));
    EXPECT_NE(pair_of(*a), pair_of(*c));
    EXPECT_EQ(pair_of(*a)->service->callback_queue().label(), "ann@example.com_gmail");
    EXPECT_EQ(pair_of(*c)->service->callback_queue().label(), "ann@example.com_calendar");
    // Besides returning the pair, the operation stores it in its own shadow.
    EXPECT_EQ(a->account_shadow->gmail_service_fetcher(), pair_of(*a));
    EXPECT_EQ(c->service_mode, query_service_mode::service_calendar);

    // A new snapshot in a later run still finds the first pair, which operation a keeps alive.
    auto later = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(later);
    EXPECT_EQ(pair_of(*later), pair_of(*a));
}

TEST_F(GoogleOperations, AliasSendsWithItsOwnersPair) {
    // The alias comes first: its pair is built from the owner's grant, and
    // the owner's own requests then find that same pair.
    auto alias = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@work.example.net"));
    run(alias);
    ASSERT_FALSE(alias->error());
    ASSERT_TRUE(pair_of(*alias));
    // The queue is labelled with the owner's address although the request was made for the alias.
    EXPECT_EQ(pair_of(*alias)->service->callback_queue().label(), "ann@example.com_gmail");

    auto owner = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(owner);
    EXPECT_EQ(pair_of(*alias), pair_of(*owner));
}

TEST_F(GoogleOperations, NewSignInOrRemovalReplacesThePair) {
    auto first = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(first);
    // Same account, new grant: the pair has to follow the token data, not just the account.
    set_token("ann@example.com", token_data("ann@example.com"));
    auto signed_again = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(signed_again);
    ASSERT_TRUE(pair_of(*signed_again));
    // The first operation still holds its pair, so the new pair cannot land at the same address
    // and look like the old one.
    EXPECT_NE(pair_of(*signed_again), pair_of(*first));

    // The stored token data stays as it was, so a different pair afterwards can only come from
    // this call. The account is named by its zguid, not its address.
    VKOServiceFetcherGmailOperation::forget_account(snapshot("ann@example.com")->zguid);
    auto after_removal = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(after_removal);
    ASSERT_TRUE(pair_of(*after_removal));
    EXPECT_NE(pair_of(*after_removal), pair_of(*signed_again));
}

TEST_F(GoogleOperations, DamagedOrMissingTokenDataFailsAndIsTriedAgain) {
    // No shadow is set at all, which is reported as a missing account.
    auto none = std::make_shared<VKOServiceFetcherGmailOperation>();
    run(none);
    ASSERT_TRUE(none->error());
    EXPECT_TRUE(none->error()->is(data_error::missing_account));

    // Three bytes are no readable archive. The operation must end with an error and without a
    // pair.
    set_token("ann@example.com", platform::entity::blob{1, 2, 3});
    auto damaged = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(damaged);
    EXPECT_TRUE(damaged->error());
    EXPECT_FALSE(pair_of(*damaged));

    // The earlier failure must not be remembered for the account: with readable data in the row,
    // the next operation succeeds.
    set_token("ann@example.com", token_data("ann@example.com"));
    auto repaired = op_for<VKOServiceFetcherGmailOperation>(snapshot("ann@example.com"));
    run(repaired);
    EXPECT_TRUE(pair_of(*repaired));
}

TEST_F(GoogleOperations, PageTokenAndSizeGoOnlyToListQueries) {
    auto shadow = snapshot("ann@example.com");
    auto first = op_for<VKOListThreadsGmailOperation>(shadow);
    // A page of two leaves more threads to list, so the answer carries the page token that the
    // second request needs.
    first->gmail_max_results = 2;
    // This label means no filter: the request is expected to carry no labelIds at all, while INBOX
    // further down is sent as given.
    first->label_id = "ALL MAIL";
    run(first);
    ASSERT_TRUE(first->response())
        << (first->error() ? first->error()->localized_description() : "");
    auto token = first->response()->next_page_token();
    ASSERT_TRUE(token);

    auto second = op_for<VKOListThreadsGmailOperation>(shadow);
    // Only the token is set here. The size is left alone, so the request shows the default of 40.
    second->page_token = token;
    auto messages = op_for<VKOListMessagesGmailOperation>(shadow);
    messages->label_id = "INBOX";
    // Listing labels is not a paged query, so the token set on the operation has to be dropped,
    // and so does the default page size.
    auto labels = op_for<VKOQueryServiceConnGmailOperation>(shadow);
    labels->query = std::make_shared<platform::gmail_labels_list_query>();
    labels->page_token = "ignored";
    run(second, messages, labels);

    // The first operation had finished before the second was queued, so entry 0 is its request and
    // entry 1 is the one with the page token.
    auto threads = fake.journal().find("GET", "/gmail/v1/users/me/threads");
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].params("maxResults"), std::vector<std::string>{"2"});
    EXPECT_TRUE(threads[0].params("pageToken").empty());
    EXPECT_TRUE(threads[0].params("labelIds").empty());
    EXPECT_EQ(threads[1].params("maxResults"), std::vector<std::string>{"40"});
    EXPECT_EQ(threads[1].params("pageToken"), std::vector<std::string>{*token});
    auto listed = fake.journal().find("GET", "/gmail/v1/users/me/messages");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].params("labelIds"), std::vector<std::string>{"INBOX"});
    auto label_list = fake.journal().find("GET", "/gmail/v1/users/me/labels");
    ASSERT_EQ(label_list.size(), 1u);
    EXPECT_TRUE(label_list[0].params("pageToken").empty());
    EXPECT_TRUE(label_list[0].params("maxResults").empty());
    EXPECT_TRUE(labels->response());
}

TEST_F(GoogleOperations, SkippedQuerySendsNothing) {
    auto op = op_for<SkippingQuery>(snapshot("ann@example.com"));
    run(op);
    EXPECT_FALSE(op->error());
    EXPECT_FALSE(op->result().has_value());
    // The skip is neither an error nor a result, and the empty journal shows that no request of
    // any kind reached the server.
    EXPECT_TRUE(fake.journal().entries().empty());
}

// Calls build_query() directly, so the input checks run without an account, the queue or the
// server.
TEST_F(GoogleOperations, ChangeRequestsCheckTheirInputsBeforeSending) {
    using ids = std::vector<std::string>;
    auto modify = std::make_shared<VKOThreadMessageModifyGmailOperation>();
    modify->message_id = ids{"m1"};
    // Passes only if build_query() throws a VKOError with exactly this code. A query that gets
    // built counts as a failure.
    auto expect_error = [](auto& op, auto error) {
        try {
            op.build_query();
            ADD_FAILURE() << "built a query";
        } catch (const VKOError& e) {
            EXPECT_TRUE(e.is(error)) << e.localized_description();
        }
    };
    // Neither labels nor thread ids are set. The labels are checked first, so theirs is the error
    // reported.
    expect_error(*modify, action_error::missing_folderid);
    modify->folder_add_id = ids{"STARRED"};
    // Without message_mode the operation looks at thread_id, so the message id set above does not
    // help.
    expect_error(*modify, action_error::missing_threadid);
    // Now message_id is read, and its single id still becomes a batch, with one query in it.
    modify->message_mode = true;
    auto batch = std::dynamic_pointer_cast<platform::rest_batch_query>(modify->build_query());
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->queries().size(), 1u);
    EXPECT_EQ(batch->queries()[0]->body()->dump(), R"({"addLabelIds":["STARRED"]})");
    // An empty list differs from an unset one: the input is there but yields no queries, hence
    // no_query and not a missing id.
    modify->message_id = ids{};
    expect_error(*modify, gmail_error::no_query);

    VKOThreadTrashGmailOperation trash;
    trash.thread_id = ids{"t1", "t2", "t3"};
    auto trashed = std::dynamic_pointer_cast<platform::rest_batch_query>(trash.build_query());
    // Each id becomes one query, in the order given, so index 2 is the query for t3.
    ASSERT_EQ(trashed->queries().size(), 3u);
    EXPECT_EQ(trashed->queries()[2]->path(), "users/me/threads/t3/trash");

    VKOMessageBatchModifyGmailOperation bulk;
    expect_error(bulk, action_error::missing_messageid);
    // For the bulk change an empty list passes the id check, and the next check, for labels, is
    // the one that fails.
    bulk.message_id = ids{};
    expect_error(bulk, action_error::missing_folderid);
    bulk.folder_remove_id = ids{"UNREAD"};
    // The empty list is sent as an empty array, unlike the modify operation above, which refuses
    // it. The labels to add were never set, so their key is left out.
    EXPECT_EQ(bulk.build_query()->body()->dump(), R"({"ids":[],"removeLabelIds":["UNREAD"]})");
    VKOMessageBatchDeleteGmailOperation bulk_delete;
    expect_error(bulk_delete, action_error::missing_messageid);
}

TEST_F(GoogleOperations, DeleteCountsOnlyFailuresOtherThanMissingParts) {
    // Builds a batch result with failures only, keyed q0, q1 and so on in the order of the codes.
    auto with = [](std::vector<long> codes) {
        auto result = std::make_shared<platform::batch_result>();
        for (std::size_t i = 0; i < codes.size(); ++i)
            result->failures["q" + std::to_string(i)] =
                platform::rest_error{codes[i], "part", "", {}};
        return result;
    };
    auto mixed = std::make_shared<VKOThreadDeleteGmailOperation>();
    auto received = with({404, platform::rest_error_code::batch_part_missing});
    // finish() is called directly, so nothing is sent. With a 404 beside the missing part, the
    // received object is kept as it is and both failures count, which makes 2.
    mixed->finish(platform::rest_object_ptr(received), nullptr);
    EXPECT_EQ(mixed->response(), received);
    EXPECT_EQ(VKOGmailUtility::batch_errors(*received).size(), 2u);

    // When missing parts are the only failures, the response ends up with none, and the delete
    // counts as done.
    auto only_missing = std::make_shared<VKOThreadDeleteGmailOperation>();
    only_missing->finish(
        platform::rest_object_ptr(with({platform::rest_error_code::batch_part_missing})), nullptr);
    auto emptied =
        std::dynamic_pointer_cast<const platform::batch_result>(only_missing->response());
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->failures.empty());
    EXPECT_TRUE(VKOGmailUtility::batch_errors(*emptied).empty());
}

TEST_F(GoogleOperations, ModifyBatchReportsPartFailuresInItsResult) {
    auto shadow = snapshot("ann@example.com");
    auto list = op_for<VKOListThreadsGmailOperation>(shadow);
    run(list);
    ASSERT_TRUE(list->response());
    std::vector<std::string> ids;
    for (const auto& thread : list->response()->json()["threads"]) ids.push_back(thread["id"]);
    // Needs at least three seeded threads, as resize would fill a shorter list with empty ids.
    ids.resize(3);
    // No thread has this id, so the middle part of the batch fails while its neighbours succeed.
    ids[1] = "ffffffffffffffff";

    auto modify = op_for<VKOThreadMessageModifyGmailOperation>(shadow);
    modify->thread_id = ids;
    modify->folder_add_id = std::vector<std::string>{"STARRED"};
    run(modify);
    // A failed part does not fail the operation. Callers have to look into the batch result: here
    // 2 successes and 1 failure out of 3.
    ASSERT_FALSE(modify->error()) << modify->error()->localized_description();
    auto result = std::dynamic_pointer_cast<const platform::batch_result>(modify->response());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->successes.size(), 2u);
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures.begin()->second.code, 404);
    ASSERT_EQ(VKOGmailUtility::batch_errors(*result).size(), 1u);
}

TEST_F(GoogleOperations, CancelledRequestEndsOnceAndCancelsItsTicket) {
    // The three-second delay keeps the request open long enough to be cancelled while it is under
    // way.
    fake.failures().add({.path_pattern = "/gmail/v1/users/me/labels", .delay = 3000ms});
    auto op = op_for<VKOQueryServiceConnGmailOperation>(snapshot("ann@example.com"));
    op->query = std::make_shared<platform::gmail_labels_list_query>();
    queue.add_operation(op);
    // The ticket appears once the request has been started on another thread. The loop waits up to
    // 500 times 10 ms, five seconds, before giving up.
    for (int i = 0; i < 500 && !op->ticket(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(op->ticket());
    op->cancel();
    // The operation has to reach its finished state after a cancel as well, or this wait would
    // never return.
    queue.wait_until_all_operations_finished();
    EXPECT_TRUE(op->is_finished());
    EXPECT_TRUE(op->ticket()->is_cancelled());
    EXPECT_FALSE(op->result().has_value());
    EXPECT_TRUE(op->start_date());
}

TEST_F(GoogleOperations, UrlRequestsReadProfileAndUserInfo) {
    auto profile = op_for<VKOFetchProfileGmailOperation>(snapshot("ann@example.com"));
    // This pair is built by hand from an unarchived grant and belongs to no account shadow.
    auto fetcher = VKOServiceFetcherGmailOperation::make_service_fetcher(
        query_service_mode::service_gmail,
        std::make_shared<platform::oauth_session>(
            *platform::google::unarchive_authorization(token_data("ann@example.com")),
            VKOGmailUtility::client_registration(), platform::http_session::shared()),
        "ann@example.com");
    auto user_info = std::make_shared<VKOFetchUserInfoGmailOperation>();
    // With the fetcher set directly, the operation needs no account shadow.
    user_info->fetcher_service = fetcher->fetcher_service;
    // Has neither a shadow nor a fetcher, so it fails for the missing account.
    auto nothing = std::make_shared<VKOFetchProfileGmailOperation>();
    // Has a fetcher but no address to fetch, so it gets past the account check and fails on the
    // URL.
    auto no_url = std::make_shared<VKOUrlServiceConnGmailOperation>();
    no_url->fetcher_service = fetcher->fetcher_service;
    run(profile, user_info, nothing, no_url);

    auto profile_json = profile->result_as<nlohmann::json>();
    ASSERT_TRUE(profile_json) << (profile->error() ? profile->error()->localized_description()
                                                   : "");
    EXPECT_EQ((*profile_json)["emailAddress"], "ann@example.com");
    auto info_json = user_info->result_as<nlohmann::json>();
    ASSERT_TRUE(info_json);
    EXPECT_EQ((*info_json)["email"], "ann@example.com");
    ASSERT_TRUE(nothing->error());
    EXPECT_TRUE(nothing->error()->is(data_error::missing_account));
    ASSERT_TRUE(no_url->error());
    EXPECT_TRUE(no_url->error()->is(gmail_error::invalid_url));
}

namespace {
// The same change of mode as in CalendarFetcher, here on an operation that also sends a query.
class CalendarQuery : public VKOQueryServiceConnGmailOperation {
  public:
    query_service_mode required_service_mode() const override {
        return query_service_mode::service_calendar;
    }
};
}  // namespace

TEST_F(GoogleOperations, CalendarRequestsRunOnTheCalendarPair) {
    auto op = op_for<CalendarQuery>(snapshot("ann@example.com"));
    auto events = std::make_shared<platform::calendar_events_list_query>("primary");
    events->i_cal_uid = "evt-123@example.org";
    events->max_results = 10;
    op->query = events;
    // Must not reach the request: this calendar query goes out without a pageToken, though with
    // its own maxResults.
    op->page_token = "not for calendar";
    run(op);
    ASSERT_TRUE(op->response()) << (op->error() ? op->error()->localized_description() : "");
    ASSERT_FALSE(op->response()->json()["items"].empty());
    EXPECT_EQ(op->response()->json()["items"][0]["id"], "evt0001");
    EXPECT_EQ(op->account_shadow->calendar_service_fetcher()->service->callback_queue().label(),
              "ann@example.com_calendar");
    // Only the pair that was needed is put into the shadow; the gmail one stays unset.
    EXPECT_FALSE(op->account_shadow->gmail_service_fetcher());
    auto sent = fake.journal().find("GET", "/calendar/v3/calendars/primary/events");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params("maxResults"), std::vector<std::string>{"10"});
    EXPECT_TRUE(sent[0].params("pageToken").empty());
}
