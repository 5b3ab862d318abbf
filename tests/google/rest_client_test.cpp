// The OAuth client and the REST client against the loopback fake of Google.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "platform/google/gmail_queries.h"
#include "platform/google/oauth_flow.h"
#include "platform/google/oauth_session.h"
#include "platform/google/rest_service.h"
#include "platform/net/http_session.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr const char* rest_client_id =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
// The scheme is the client id with its dot-separated parts in reverse order. The two constants
// have to change together.
constexpr const char* redirect =
    "com.googleusercontent.apps.123456789012-abcdefghijklmnopqrstuvwxyz012345:/oauthredirect";

// Runs the OAuth and REST clients against a fake of its own for each test. A sign-in goes from
// present(), which hands out the authorization URL, through browse(), which fetches the redirect,
// to resume(), which completes the flow and fulfils the promise. The resulting state goes into an
// oauth_session, service() puts that behind a REST client, and run() turns the asynchronous
// execute into a call that waits.
class RestClient : public testing::Test {
  protected:
    void SetUp() override {
        fake.seed(fake_google::default_fixtures());
        fake.start();
        client = {
            {fake.base_url() + "/o/oauth2/v2/auth", fake.base_url() + "/token", {fake.base_url()}},
            rest_client_id,
            "fake-secret"};
    }

    // The browser's part: asks the authorization endpoint and returns the
    // redirect it answers with.
    std::string browse(const std::string& url) {
        auto path = url.substr(fake.base_url().size());
        // The client does not follow redirects unless told to, so the 302 itself comes back and
        // its Location can be read. That target has an app scheme which no HTTP client could open
        // anyway.
        httplib::Client browser("127.0.0.1", fake.port());
        auto answer = browser.Get(path);
        EXPECT_TRUE(answer);
        if (!answer) return {};
        EXPECT_EQ(answer->status, 302);
        return answer->get_header_value("Location");
    }

    // Holds what the flow's callback was given: the tests read state after a sign-in and error
    // after a cancel.
    struct signed_in {
        std::optional<google::AuthorizationState> state;
        std::optional<oauth_error> error;
    };

    // The callback keeps references to done and opened, so both must live until the flow has
    // completed. Callers read the opened URL as soon as this returns. A promise takes one value
    // only, so a second report from the flow would throw.
    std::shared_ptr<oauth_flow_session> present(std::optional<std::string> hint,
                                                std::promise<signed_in>& done,
                                                std::string* opened) {
        url_query_items extra;
        if (hint) extra.emplace_back("login_hint", *hint);
        auto request = make_oauth_authorization_request(
            client, {"openid", "profile", "https://mail.google.com/"}, redirect, "code", extra);
        return present_authorization_request(
            request,
            [&done](auto state, auto error) {
                done.set_value({std::move(state), std::move(error)});
            },
            http, [opened](const std::string& url) { *opened = url; });
    }

    // Does a whole sign-in and leaves one GET of the authorization endpoint and one POST of /token
    // in the journal, which tests counting requests must allow for. If it fails, the failure is
    // recorded and an empty state is returned.
    google::AuthorizationState sign_in(const std::string& mail) {
        std::promise<signed_in> done;
        std::string opened;
        auto flow = present(mail, done, &opened);
        EXPECT_TRUE(flow->resume(browse(opened)));
        // The future may be taken after the callback has run, since the promise keeps the value.
        auto outcome = done.get_future();
        EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
        auto result = outcome.get();
        EXPECT_TRUE(result.state) << (result.error ? result.error->what() : "");
        return result.state.value_or(google::AuthorizationState{});
    }

    std::shared_ptr<rest_service> service(std::shared_ptr<http_authorizer> authorizer) {
        auto s = std::make_shared<rest_service>(rest_service_configuration::gmail(fake.base_url()),
                                                http);
        s->set_authorizer(std::move(authorizer));
        // Retrying is on for every service made here. A test that wants to see the bare failure
        // turns it off itself.
        s->set_retry_enabled(true);
        s->set_callback_queue(concurrent_queue("test_gmail"));
        // Notes the wait that was asked for and runs the work at once, so the tests can check
        // waits of many seconds without spending them. The lock is there because the scheduler can
        // be called from other threads than the test's.
        s->set_delay_scheduler([this](std::chrono::milliseconds delay, std::function<void()> work) {
            {
                std::lock_guard lock(delays_mutex);
                delays.push_back(delay);
            }
            global_queue().async(std::move(work));
        });
        return s;
    }

    struct answer {
        rest_object_ptr object;
        std::exception_ptr error;
    };

    // The callback shares ownership of the promise, so a completion that comes after this function
    // has given up still finds it alive. It must come once: a second value would throw.
    answer run(rest_service& s, rest_query_ptr query) {
        auto promise = std::make_shared<std::promise<answer>>();
        s.execute(std::move(query),
                  [promise](const auto&, rest_object_ptr object, std::exception_ptr error) {
                      promise->set_value({std::move(object), error});
                  });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    std::size_t count(const std::string& method, const std::string& path) {
        return fake.journal().find(method, path).size();
    }

    // Declared before the HTTP session, so the server is destroyed after it.
    fake_google::fake_server fake;
    http_session http;
    oauth_client_registration client;
    std::mutex delays_mutex;
    std::vector<std::chrono::milliseconds> delays;
};

// Turns an error into text that a test can compare: an http_error gives its kind and status, such
// as "status 503", other exceptions give their message. The pointer must be set, because
// rethrowing a null one is undefined.
std::string status_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const http_error& e) {
        return std::string(to_string(e.kind())) + " " + std::to_string(e.status());
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

TEST_F(RestClient, SignInRoundAcceptsOnlyItsOwnRedirect) {
    std::promise<signed_in> done;
    std::string opened;
    auto flow = present("ann@example.com", done, &opened);
    auto location = browse(opened);
    ASSERT_EQ(location.rfind(redirect, 0), 0u) << location;

    // Replaces the value of state and keeps the rest. With "state=abc&code=1" and "forged" the
    // result is "state=forged&code=1"; if state is the last parameter, nothing is appended.
    auto with_state = [&](const std::string& state) {
        auto url = location;
        auto at = url.find("state=");
        return url.substr(0, at) + "state=" + state +
               url.substr(url.find('&', at) == std::string::npos ? url.size() : url.find('&', at));
    };
    EXPECT_FALSE(flow->resume(with_state("forged")));
    // The query is the genuine one, state included, so the foreign scheme alone must be enough for
    // a refusal.
    EXPECT_FALSE(flow->resume("com.googleusercontent.apps.other:/oauthredirect" +
                              location.substr(location.find('?'))));
    // One extra character after the redirect: comparing only the beginning of the address would
    // let this through.
    EXPECT_FALSE(flow->resume(std::string(redirect) + "x" + location.substr(location.find('?'))));
    EXPECT_FALSE(flow->is_finished()) << "a refused redirect must leave the flow waiting";
    EXPECT_TRUE(flow->resume(location));
    EXPECT_FALSE(flow->resume(location)) << "the redirect arrived twice";

    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_TRUE(result.state) << result.error->what();
    EXPECT_EQ(result.state->user_email, "ann@example.com");
    EXPECT_FALSE(result.state->user_id.empty());
    EXPECT_FALSE(result.state->refresh_token.empty());
    EXPECT_FALSE(result.state->access_token.empty());
    ASSERT_TRUE(result.state->access_token_expiration);

    auto authorize = fake.journal().find("GET", "/o/oauth2/v2/auth");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].params("login_hint"), std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(authorize[0].params("scope"),
              std::vector<std::string>{"openid profile https://mail.google.com/"});
    EXPECT_EQ(authorize[0].params("code_challenge_method"), std::vector<std::string>{"S256"});
    // The authorization URL passes through the browser, so the client secret has no place in it.
    EXPECT_TRUE(authorize[0].params("client_secret").empty());
    auto token = fake.journal().find("POST", "/token");
    ASSERT_EQ(token.size(), 1u);
    // The exchange must carry the verifier of this very flow, as the S256 challenge sent earlier
    // was derived from it.
    EXPECT_NE(token[0].body.find("code_verifier=" + flow->request().code_verifier),
              std::string::npos);
}

TEST_F(RestClient, SignInWithoutHintSendsNone) {
    std::promise<signed_in> done;
    std::string opened;
    auto flow = present(std::nullopt, done, &opened);
    ASSERT_TRUE(flow->resume(browse(opened)));
    auto authorize = fake.journal().find("GET", "/o/oauth2/v2/auth");
    ASSERT_EQ(authorize.size(), 1u);
    // Without a hint the parameter is left out altogether, not sent empty.
    EXPECT_TRUE(authorize[0].params("login_hint").empty());
    // The wait also keeps done alive until the flow's callback has used it.
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(RestClient, CancelledFlowReportsItsCodeOnceAndRefusesTheRedirect) {
    for (bool by_user : {false, true}) {
        std::promise<signed_in> done;
        std::string opened;
        auto flow = present(std::nullopt, done, &opened);
        // The redirect is fetched before the cancel, so it is a valid one and is refused only
        // because the flow has ended.
        auto location = browse(opened);
        flow->cancel(by_user);
        // The second cancel must stay silent, since another report would set the promise twice.
        flow->cancel(by_user);
        auto result = done.get_future().get();
        ASSERT_TRUE(result.error);
        // The code tells who ended the flow: -3 for the user, -4 for the program.
        EXPECT_EQ(result.error->numeric_code(), by_user ? -3 : -4);
        EXPECT_FALSE(flow->resume(location));
    }
}

TEST_F(RestClient, ExpiredAccessTokenIsRefreshedOnceBeforeTheRequests) {
    auto state = sign_in("ann@example.com");
    // Only the client's idea of the expiry is changed, so the refresh has to be started by the
    // session before it sends anything.
    state.access_token_expiration = std::chrono::system_clock::now() - 1s;
    auto session = std::make_shared<oauth_session>(state, client, http);
    auto s = service(session);

    // Three requests on their own threads share one session. Those that find a refresh under way
    // have to wait for it and not start another.
    std::vector<std::future<answer>> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return run(*s, std::make_shared<gmail_labels_list_query>());
        }));
    for (auto& a : answers) {
        auto got = a.get();
        ASSERT_FALSE(got.error) << status_of(got.error);
        EXPECT_TRUE(got.object->json().contains("labels"));
    }
    auto tokens = fake.journal().find("POST", "/token");
    ASSERT_EQ(tokens.size(), 2u);  // the sign-in's exchange, then one refresh
    EXPECT_NE(tokens[1].body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(session->state().access_token, state.access_token);
    // None of the requests may have gone out with the old token.
    for (const auto& entry : fake.journal().find("GET", "/gmail/v1/users/me/labels"))
        EXPECT_EQ(entry.header("Authorization"), "Bearer " + session->state().access_token);
}

TEST_F(RestClient, TokenRefusedByTheServerIsRenewedOnce) {
    auto state = sign_in("ann@example.com");
    auto session = std::make_shared<oauth_session>(state, client, http);
    // The server drops the token while the session still believes in it, so the first request goes
    // out and is refused. The session then renews the token and the request is sent once more,
    // which makes the 2 below.
    fake.expire_tokens(state.access_token);
    auto got = run(*service(session), std::make_shared<gmail_labels_list_query>());
    ASSERT_FALSE(got.error) << status_of(got.error);
    EXPECT_EQ(count("GET", "/gmail/v1/users/me/labels"), 2u);
}

// The token endpoint's answer is read once, where it arrives: a refused
// grant fails the request, is reported once and ends the session's
// refreshes (the same refresh token would be refused again); a failing
// server or a lost connection is passing, reported as nothing, and the
// next request asks again.
TEST_F(RestClient, OnlyARefusedGrantEndsTheSessionsRefreshes) {
    // One way for the token endpoint to fail: token_endpoint prepares the fake, code is the error
    // the request must end with, and refused tells whether the session must stop refreshing.
    struct outcome_case {
        const char* name;
        std::function<void(const std::string& refresh_token)> token_endpoint;
        oauth_error_code code;
        bool refused;
    };
    const outcome_case cases[] = {
        {"grant revoked",
         [&](const std::string& refresh) {
             fake.with_state([&](auto& s) { return s.oauth.revoke(refresh); });
         },
         oauth_error_code::token_error, true},
        {"server failing",
         [&](const std::string&) {
             // The rule is used up by one request, so the next one to the endpoint gets a proper
             // answer.
             fake.failures().add({.method = "POST", .path_pattern = "/token", .status = 503});
         },
         oauth_error_code::server_error, false},
        {"connection lost",
         [&](const std::string&) {
             fake.failures().add({.method = "POST", .path_pattern = "/token", .drop = true});
         },
         oauth_error_code::network_error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = sign_in("ann@example.com");
        // Without an access token the session has to ask the token endpoint before the first
        // request.
        state.access_token.clear();
        c.token_endpoint(state.refresh_token);
        // Removes the sign-in's own token request, so the counts below start from zero.
        fake.journal().clear();
        auto session = std::make_shared<oauth_session>(state, client, http);
        std::atomic<int> reported{0};
        session->on_grant_refused([&](const oauth_error& e) {
            EXPECT_EQ(e.protocol_error(), "invalid_grant");
            ++reported;
        });
        auto got = run(*service(session), std::make_shared<gmail_labels_list_query>());
        ASSERT_TRUE(got.error);
        try {
            std::rethrow_exception(got.error);
        } catch (const oauth_error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.grant_refused(), c.refused);
        }
        // With no token to send, the request itself must never leave.
        EXPECT_EQ(count("GET", "/gmail/v1/users/me/labels"), 0u);
        EXPECT_EQ(reported.load(), c.refused ? 1 : 0);

        // The next request: a refused grant is not offered again; after a
        // passing failure the endpoint is asked again, and answers.
        auto again = run(*service(session), std::make_shared<gmail_labels_list_query>());
        // For a passing failure the 2 is one failed and one successful request. It also shows that
        // the service, though it retries, did not repeat the token request within the first call.
        EXPECT_EQ(count("POST", "/token"), c.refused ? 1u : 2u);
        EXPECT_EQ(static_cast<bool>(again.error), c.refused);
        // The second failure after a refused grant is not reported again.
        EXPECT_EQ(reported.load(), c.refused ? 1 : 0);
    }
}

TEST_F(RestClient, RetriesA503ThenSucceeds) {
    auto s = service(std::make_shared<oauth_session>(sign_in("ann@example.com"), client, http));
    fake.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/me/labels", .status = 503});
    auto got = run(*s, std::make_shared<gmail_labels_list_query>());
    ASSERT_FALSE(got.error) << status_of(got.error);
    EXPECT_EQ(count("GET", "/gmail/v1/users/me/labels"), 2u);
    // The first retry waits one second when the answer names no time.
    EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>{1000ms});

    fake.failures().add({.method = "GET",
                         .path_pattern = "/gmail/v1/users/me/labels",
                         .status = 429,
                         .headers = {{"Retry-After", "3"}}});
    ASSERT_FALSE(run(*s, std::make_shared<gmail_labels_list_query>()).error);
    // Retry-After counts in seconds and takes the place of the service's own wait: 3 becomes 3000
    // ms.
    EXPECT_EQ(delays.back(), 3000ms);

    s->set_retry_enabled(false);
    fake.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/me/labels", .status = 503});
    EXPECT_EQ(status_of(run(*s, std::make_shared<gmail_labels_list_query>()).error), "status 503");
    // Still the two waits from before: with retrying off, the 503 reaches the caller at once and
    // nothing is scheduled.
    EXPECT_EQ(delays.size(), 2u);
}

TEST_F(RestClient, BatchOfThreeWithOneFailingPartYieldsTheTwoMaps) {
    auto s = service(std::make_shared<oauth_session>(sign_in("ann@example.com"), client, http));
    auto listed = run(*s, std::make_shared<gmail_threads_list_query>());
    ASSERT_FALSE(listed.error) << status_of(listed.error);
    const auto& threads = listed.object->json()["threads"];
    ASSERT_GE(threads.size(), 3u);

    std::vector<rest_query_ptr> gets;
    for (int i = 0; i < 3; ++i)
        gets.push_back(std::make_shared<gmail_threads_get_query>(
            threads[i]["id"].get<std::string>(), "minimal"));
    // Has to come before the failure rule, which picks its part by the request id that the batch
    // gives out.
    auto batch = std::make_shared<rest_batch_query>(rest_api::gmail, gets);
    fake.failures().add({.path_pattern = ".*",
                         .status = 404,
                         .scope = fake_google::failure_scope::batch_part,
                         .content_id = gets[1]->request_id});
    auto got = run(*s, batch);
    ASSERT_FALSE(got.error) << status_of(got.error);
    auto result = std::dynamic_pointer_cast<const batch_result>(got.object);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->successes.size(), 2u);
    // Results are found by request id, not by position, so the failing second query does not shift
    // the third.
    EXPECT_EQ(result->successes.at(gets[0]->request_id)->json()["id"], threads[0]["id"]);
    EXPECT_EQ(result->successes.at(gets[2]->request_id)->json()["id"], threads[2]["id"]);
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures.at(gets[1]->request_id).code, 404);

    // The fake records each part of a batch as an entry of its own, marked by batch_part.
    auto parts = fake.journal().entries();
    std::vector<std::string> sent;
    for (const auto& entry : parts)
        if (entry.batch_part) sent.push_back(entry.query);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "format=minimal");
}

// Google takes at most 100 queries in one batch request; parts answered
// "busy" are sent again after the wait the answer asks for, only what failed
// for good is a failure.
TEST_F(RestClient, LargeBatchesAreSplitAndBusyPartsAreSentAgain) {
    auto s = service(std::make_shared<oauth_session>(sign_in("ann@example.com"), client, http));
    std::vector<rest_query_ptr> gets;
    // The same label is asked for 150 times, but each query is its own object and so gets its own
    // request id.
    for (int i = 0; i < 150; ++i) gets.push_back(std::make_shared<gmail_labels_get_query>("INBOX"));
    // Gives the queries their request ids.
    auto batch = std::make_shared<rest_batch_query>(rest_api::gmail, gets);
    // Makes the query at this index fail the given number of times with this status; -1 means
    // every time.
    auto part = [&](int index, int status, int times, fake_google::header_list headers = {}) {
        fake.failures().add({.path_pattern = ".*",
                             .status = status,
                             .times = times,
                             .scope = fake_google::failure_scope::batch_part,
                             .content_id = gets[index]->request_id,
                             .headers = std::move(headers)});
    };
    // Four fates: 3 is busy once and names a wait, 7 is busy twice, 9 fails in a way that is not
    // worth repeating, and 120 never recovers.
    part(3, 429, 1, {{"Retry-After", "2"}});
    part(7, 503, 2);
    part(9, 404, 1);
    part(120, 500, -1);
    auto got = run(*s, batch);
    ASSERT_FALSE(got.error) << status_of(got.error);
    auto result = std::dynamic_pointer_cast<const batch_result>(got.object);
    ASSERT_TRUE(result);
    // 150 less the two that failed for good. Queries 3 and 7 count as successes, because their
    // later attempts were answered.
    EXPECT_EQ(result->successes.size(), 148u);
    ASSERT_EQ(result->failures.size(), 2u);
    EXPECT_EQ(result->failures.at(gets[9]->request_id).code, 404);
    EXPECT_EQ(result->failures.at(gets[120]->request_id).code, 500);

    // Every batch request begins with a part at index 0, so each 0 opens a new count. This relies
    // on the parts being recorded in order, one request after the other.
    std::vector<int> sizes;
    for (const auto& entry : fake.journal().entries()) {
        if (!entry.batch_part) continue;
        if (entry.batch_index == 0) sizes.push_back(0);
        ++sizes.back();
    }
    // The first 100; the two busy ones ahead of the other 50, after the
    // Retry-After; then the ones still failing, the waits growing only once
    // a request answered nothing, until the policy gives up.
    EXPECT_EQ(sizes, (std::vector<int>{100, 52, 2, 1, 1, 1, 1, 1}));
    // Seven waits lie between the eight requests. The 2000 is the Retry-After, and the next two
    // stay at 1000 because each request before them still had parts answered. The fourth request
    // answers nothing, so the waits go 1000, 2000, 4000, 8000.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{2000ms, 1000ms, 1000ms, 1000ms,
                                                              2000ms, 4000ms, 8000ms}));
}

TEST_F(RestClient, CancelledTicketCompletesOnce) {
    auto s = service(std::make_shared<oauth_session>(sign_in("ann@example.com"), client, http));
    // Keeps the answer back for three seconds, so that the cancel arrives first.
    fake.failures().add({.path_pattern = "/gmail/v1/users/me/labels", .delay = 3000ms});
    std::atomic<int> calls{0};
    std::promise<std::exception_ptr> first;
    auto ticket = s->execute(std::make_shared<gmail_labels_list_query>(),
                             [&](const auto&, rest_object_ptr, std::exception_ptr error) {
                                 // Counts each completion but fulfils the promise only on the
                                 // first. A surplus call then shows up in the count and does not
                                 // throw inside the callback.
                                 if (calls++ == 0) first.set_value(error);
                             });
    ticket->cancel();
    ticket->cancel();
    auto error = first.get_future();
    ASSERT_EQ(error.wait_for(10s), std::future_status::ready);
    // The kind is cancelled, and the status is 0 because no answer was received.
    EXPECT_EQ(status_of(error.get()), "cancelled 0");
    // Cancelling after the completion has been delivered must not bring a second one.
    ticket->cancel();
    // A later query on the same service proves every completion has run.
    run(*s, std::make_shared<gmail_send_as_list_query>());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(ticket->is_cancelled());
}

TEST_F(RestClient, UploadProgressAndNextPagesFollowTheParameters) {
    auto s = service(std::make_shared<oauth_session>(sign_in("ann@example.com"), client, http));
    // The 200000 characters make the body large enough for a meaningful check of the progress
    // figures.
    auto draft = std::make_shared<gmail_drafts_create_query>(gmail_draft_resource(
        std::nullopt, "To: bob@example.com\r\nSubject: big\r\n\r\n" + std::string(200000, 'x'),
        std::nullopt));
    // Atomic because the progress callback need not run on the test's thread.
    std::atomic<std::uint64_t> last_sent{0}, last_expected{0};
    draft->execution_parameters = std::make_shared<rest_execution_parameters>();
    draft->execution_parameters->upload_progress = [&](const auto& ticket, std::uint64_t sent,
                                                       std::uint64_t expected) {
        EXPECT_TRUE(ticket);
        last_sent = sent;
        last_expected = expected;
    };
    auto created = run(*s, draft);
    ASSERT_FALSE(created.error) << status_of(created.error);
    // The expected size is that of the whole request body, so it exceeds the 200000 characters of
    // text within.
    EXPECT_GT(last_expected.load(), 200000u);
    // The last report has to reach the total, not stop at the last chunk before it.
    EXPECT_EQ(last_sent.load(), last_expected.load());

    auto all = std::make_shared<gmail_messages_list_query>();
    // Pages of two force several requests, whose messages have to be joined into one list.
    all->max_results = 2;
    all->execution_parameters = std::make_shared<rest_execution_parameters>();
    all->execution_parameters->should_fetch_next_pages = true;
    auto listed = run(*s, all);
    ASSERT_FALSE(listed.error) << status_of(listed.error);
    EXPECT_GT(listed.object->json()["messages"].size(), 2u);
    // The joined result carries no page token, as there is no further page to ask for.
    EXPECT_FALSE(listed.object->next_page_token());
    EXPECT_GT(count("GET", "/gmail/v1/users/me/messages"), 1u);
}
